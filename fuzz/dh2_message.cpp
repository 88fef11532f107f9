// The backend's DH2 answer behind the signed container: the protobuf payload and every check
// the message factory makes of it. Input: the payload, as a verified container delivers it.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "FuzzTarget.h"
#include "KeyAgreementDoubles.h"
#include "messages/MessageFactory.h"

namespace {

using oska::session_handler::OskaReturnCodes;

// The agreement the recorded seed inputs answer (see fuzz/record-seeds).
constexpr unsigned int kMasterSessionId = 124;
constexpr std::chrono::seconds kDh1Time{1797424814};  // 2026-12-16T12:40:14Z
constexpr const char* kBrokerHost = "127.0.0.1";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    google::protobuf::SetLogHandler(nullptr);  // the parser's own complaints about bad input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto crypto = std::make_shared<oska::fuzz::RecordingSessionCrypto>();
    oska::session_handler::MessageFactory factory(crypto, std::make_shared<oska::fuzz::PassThroughCodec>());
    if (factory.CreateDH1Message(kMasterSessionId, 0, oska::session_handler::TimeStamp(kDh1Time), kBrokerHost)
            .empty()) {
        std::abort();
    }
    const OskaReturnCodes result =
        factory.HandleDH2Message(kMasterSessionId, std::vector<unsigned char>(data, data + size), kBrokerHost,
                                 oska::session_handler::TimeStamp(kDh1Time));

    // A DH2 is accepted only with a tag equal to ours, known algorithms, and the secret then
    // confirmed; a rejected one never confirms anything.
    if (result == OskaReturnCodes::eOk) {
        const bool knownAlgorithms =
            crypto->algorithmsStored && crypto->storedAuth != oska::common::AuthenticationAlgorithm::eAuthNone &&
            crypto->storedAuthConf != oska::common::AuthenticationAndCipheringAlgorithm::eAuthConfNone;
        if (!crypto->confirmed || !knownAlgorithms || factory.IsAwaitingDH2()) {
            std::abort();
        }
        if (factory.CreateDH3Message(kMasterSessionId, kBrokerHost).empty()) {
            std::abort();
        }
    } else if (crypto->confirmed) {
        std::abort();
    }
    return 0;
}
