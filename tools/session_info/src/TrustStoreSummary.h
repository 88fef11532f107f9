#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_ports/Algorithms.h"
#include "oska_ports/Dh0Refusal.h"

namespace oska::session_info {

// State of the 3-byte record of a master session.
enum class RecordState {
    kAbsent,
    kValid,
    kWrongLength,  // read by the service as three zero bytes
    kUnreadable,   // failed to unseal or load; read by the service as three zero bytes
};

struct SessionKeyEntry {
    std::uint32_t sessionId = 0;
    std::string suffix;  // "Auth" or "Conf"
    std::string name;
};

// What the trust store holds for one master session: names, presence and the decoded
// record, never a key value.
struct MasterSessionSummary {
    std::uint32_t id = 0;
    bool smsPresent = false;
    bool confirmed = false;       // the SMS exists and its record says confirmed
    bool oneTimeKeyPair = false;  // an agreement has generated its key pair and not finished
    bool macKeyPresent = false;
    RecordState record = RecordState::kAbsent;
    std::string recordError;
    oska::common::AuthenticationAlgorithm auth = oska::common::AuthenticationAlgorithm::eAuthNone;
    oska::common::AuthenticationAndCipheringAlgorithm authConf =
        oska::common::AuthenticationAndCipheringAlgorithm::eAuthConfNone;
    std::vector<SessionKeyEntry> sessionKeys;
};

struct TrustStoreSummary {
    std::map<std::uint32_t, MasterSessionSummary> masterSessions;
    std::vector<dornek::sec::crypto::TrustStoreItem> otherItems;  // names the service does not use
    // The last DH0 the service refused; empty when it kept none. Its detail stays empty.
    std::optional<oska::session_handler::Dh0Refusal> lastDh0Refusal;
    std::string lastDh0RefusalError;  // set when one is kept but cannot be read
};

// Groups the listed items by master session and decodes each record through the service's
// own record functions, and reads the last DH0 refusal. Only records and that property are
// loaded; keys are looked at by name alone.
dornek::sec::crypto::ErrorOrObjectResult<TrustStoreSummary> SummariseTrustStore(
    dornek::sec::crypto::ITrustStore& store);

const char* AlgorithmName(oska::common::AuthenticationAlgorithm algorithm);
const char* AlgorithmName(oska::common::AuthenticationAndCipheringAlgorithm algorithm);
const char* RecordStateName(RecordState state);
const char* ItemKindName(dornek::sec::crypto::TrustStoreItemKind kind);

}  // namespace oska::session_info
