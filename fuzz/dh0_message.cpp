// The backend's DH0 (clear the trust store) behind the signed container: its container time
// against authentic time, the freshness window and replays. Input: bytes 0-7 the container
// time and bytes 8-15 the authentic time, whole seconds since the epoch (little endian);
// shorter inputs are padded with zeros.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "FuzzTarget.h"
#include "KeyAgreementDoubles.h"
#include "messages/MessageFactory.h"

namespace {

using oska::session_handler::Dh0RefusalReason;
using oska::session_handler::OskaReturnCodes;
using oska::session_handler::TimeStamp;

// The service's defaults.
constexpr std::chrono::seconds kJitter{120};
constexpr std::chrono::seconds kFreshness{300};
// Authentic time as the time service can deliver it: a Unix date in seconds that fits in
// nanoseconds (up to the year 2262).
constexpr std::int64_t kLatestAuthenticSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;

std::int64_t ReadInt64(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    std::uint8_t bytes[8] = {};
    if (offset < size) {
        std::memcpy(bytes, data + offset, std::min<std::size_t>(8, size - offset));
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto codec = std::make_shared<oska::fuzz::PassThroughCodec>();
    auto crypto = std::make_shared<oska::fuzz::RecordingSessionCrypto>();
    oska::session_handler::MessageFactory factory(crypto, codec);
    codec->containerTime = ReadInt64(data, size, 0);
    const std::int64_t authenticSeconds = ReadInt64(data, size, 8);
    if (authenticSeconds < 0 || authenticSeconds > kLatestAuthenticSeconds) {
        return 0;
    }
    const TimeStamp authenticTime{std::chrono::seconds(authenticSeconds)};
    const std::vector<unsigned char> container(data, data + size);

    const OskaReturnCodes first = factory.HandleDH0Message(container, authenticTime, kJitter, kFreshness);
    // The store is cleared exactly when the DH0 is accepted, and only for a container time
    // inside the window around authentic time.
    if ((first == OskaReturnCodes::eOk) != (crypto->storageClears == 1)) {
        std::abort();
    }
    // Every refusal names its reason; an accepted DH0 has none.
    if ((first == OskaReturnCodes::eOk) == factory.LastDh0Refusal().has_value()) {
        std::abort();
    }
    if (first == OskaReturnCodes::eOk) {
        const std::int64_t skew = codec->containerTime - authenticSeconds;
        if (skew >= kJitter.count() || -skew >= kFreshness.count()) {
            std::abort();
        }
    }
    // The same DH0 again (a replay or a retained copy) never clears the store a second time.
    const OskaReturnCodes again = factory.HandleDH0Message(container, authenticTime, kJitter, kFreshness);
    if (first == OskaReturnCodes::eOk &&
        (again == OskaReturnCodes::eOk || factory.LastDh0Refusal()->reason != Dh0RefusalReason::kReplay)) {
        std::abort();
    }
    if (crypto->storageClears > 1) {
        std::abort();
    }
    return 0;
}
