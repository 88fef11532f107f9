/*
 * Turns the flat item list of a trust store into one summary per master session, in two passes.
 * The first sorts each listed item by kind and parsed name, creates the session's entry on first
 * sight and keeps items that fit no session apart. The second decodes the record of each session
 * that has one; it must come second because the confirmed flag depends on the SMS presence
 * gathered in the first. The name functions at the end only turn enum values into display text.
 */
#include "TrustStoreSummary.h"

#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_info {
namespace {

using dornek::sec::crypto::CodeNumber;
using dornek::sec::crypto::CryptoResultCode;
using dornek::sec::crypto::ITrustStore;
using dornek::sec::crypto::TrustStoreItem;
using dornek::sec::crypto::TrustStoreItemKind;
using oska::common::AuthenticationAlgorithm;
using oska::common::AuthenticationAndCipheringAlgorithm;

constexpr std::size_t kRecordSize = 3;
// A key counts as the MAC key only with this session id and the suffix below together; id 0 with
// another suffix is listed as an ordinary session key.
constexpr std::uint32_t kMacKeySessionId = 0;
constexpr const char* kMacKeySuffix = "Mac";

// True when the item belongs to a master session (and is entered there).
bool AddToMasterSession(TrustStoreSummary& summary, const TrustStoreItem& item) {
    auto entry = [&](std::uint32_t id) -> MasterSessionSummary& {
        // operator[] inserts a default summary for a new id, so a session shows up even when only
        // one of its items exists.
        auto& session = summary.masterSessions[id];
        session.id = id;
        return session;
    };
    switch (item.kind) {
        case TrustStoreItemKind::kRecord:
            entry(item.recordId).record = RecordState::kValid;  // checked when the record is read
            return true;
        case TrustStoreItemKind::kKeyPair:
            // Key pairs and symmetric keys share this name form, so the item's kind alone decides
            // between a one-time key pair and the SMS.
            if (const auto id = oska::common::ParseSharedSecretName(item.name)) {
                entry(*id).oneTimeKeyPair = true;
                return true;
            }
            return false;
        case TrustStoreItemKind::kSymmetricKey:
            if (const auto id = oska::common::ParseSharedSecretName(item.name)) {
                entry(*id).smsPresent = true;
                return true;
            }
            if (const auto key = oska::common::ParseSessionKeyName(item.name)) {
                auto& session = entry(key->masterSessionId);
                if (key->sessionId == kMacKeySessionId && key->suffix == kMacKeySuffix) {
                    session.macKeyPresent = true;
                } else {
                    session.sessionKeys.push_back({key->sessionId, key->suffix, item.name});
                }
                return true;
            }
            return false;
    }
    return false;
}

void ReadRecord(ITrustStore& store, MasterSessionSummary& session) {
    // A session known only by its keys keeps the default algorithms, and the store is not asked
    // for a record.
    if (session.record == RecordState::kAbsent) {
        return;
    }
    // Loaded here only to tell a damaged record from a missing one; the values come from the
    // service's own decoding, which reads every damaged record as three zero bytes.
    auto loaded = store.loadRecord(session.id);
    // Neither failure returns early: the decoding below still runs, so a 2-byte record is marked
    // kWrongLength and still shows the algorithms the service would use.
    if (loaded.isError()) {
        session.record = RecordState::kUnreadable;
        session.recordError =
            loaded.getError().message + " (code " + std::to_string(CodeNumber(loaded.getCode())) + ")";
    } else if (loaded.getObject().size() != kRecordSize) {
        session.record = RecordState::kWrongLength;
    }
    session.auth = oska::common::ReadAuthenticationAlgo(store, session.id);
    session.authConf = oska::common::ReadConfidentialityAlgo(store, session.id);
    session.confirmed = session.smsPresent && oska::common::ReadSecretConfirmationBlob(store, session.id);
}

}  // namespace

dornek::sec::crypto::ErrorOrObjectResult<TrustStoreSummary> SummariseTrustStore(ITrustStore& store) {
    auto items = store.listItems();
    // Only a failed listing fails the whole summary; a record that cannot be loaded is noted in
    // its own session.
    if (items.isError()) {
        return items.getError();
    }
    TrustStoreSummary summary;
    for (const auto& item : items.getObject()) {
        if (!AddToMasterSession(summary, item)) {
            summary.otherItems.push_back(item);
        }
    }
    for (auto& [id, session] : summary.masterSessions) {
        ReadRecord(store, session);
    }
    return summary;
}

const char* AlgorithmName(AuthenticationAlgorithm algorithm) {
    switch (algorithm) {
        case AuthenticationAlgorithm::eCmacAes256:
            return "CMAC_AES256";
        case AuthenticationAlgorithm::eHmacSha256:
            return "HMAC_SHA256";
        // Leaves the switch to share the final return with values that match no case.
        case AuthenticationAlgorithm::eAuthNone:
            break;
    }
    return "none";
}

const char* AlgorithmName(AuthenticationAndCipheringAlgorithm algorithm) {
    switch (algorithm) {
        case AuthenticationAndCipheringAlgorithm::eAes256Gcm:
            return "AES256_GCM";
        case AuthenticationAndCipheringAlgorithm::eAes256CbcCmacAes256:
            return "AES256_CBC_CMAC_AES256";
        case AuthenticationAndCipheringAlgorithm::eAes256CbcHmacSha256:
            return "AES256_CBC_HMAC_SHA256";
        case AuthenticationAndCipheringAlgorithm::eAuthConfNone:
            break;
    }
    return "none";
}

const char* RecordStateName(RecordState state) {
    switch (state) {
        case RecordState::kAbsent:
            return "absent";
        case RecordState::kValid:
            return "valid";
        case RecordState::kWrongLength:
            return "wrong length";
        case RecordState::kUnreadable:
            return "unreadable";
    }
    return "unknown";
}

const char* ItemKindName(TrustStoreItemKind kind) {
    switch (kind) {
        case TrustStoreItemKind::kSymmetricKey:
            return "symmetric key";
        case TrustStoreItemKind::kKeyPair:
            return "key pair";
        case TrustStoreItemKind::kRecord:
            return "record";
    }
    return "unknown";
}

}  // namespace oska::session_info
