/*
 * Builds the summary of a trust store in three passes: the listed items are sorted into master
 * sessions by kind and name, then the record of each master session is read, and last the kept DH0
 * refusal. The record pass relies on what the listing has set, so the order matters. Only a failed
 * listing fails the whole summary; a record or refusal that cannot be read becomes an error text
 * inside it. The remaining functions map enum values to the fixed names used in the reports.
 */
#include "TrustStoreSummary.h"

#include "hvl_logging/EnumNames.h"
#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_info {
namespace {

using dornek::sec::crypto::CodeNumber;
using dornek::sec::crypto::CryptoResultCode;
using dornek::sec::crypto::ITrustStore;
using dornek::sec::crypto::TrustStoreItem;
using dornek::sec::crypto::TrustStoreItemKind;
using hvl_logging::EnumName;
using hvl_logging::NameOf;
using oska::common::AuthenticationAlgorithm;
using oska::common::AuthenticationAndCipheringAlgorithm;

constexpr std::size_t kRecordSize = 3;
constexpr std::uint32_t kMacKeySessionId = 0;
constexpr const char* kMacKeySuffix = "Mac";

// True when the item belongs to a master session (and is entered there).
bool AddToMasterSession(TrustStoreSummary& summary, const TrustStoreItem& item) {
    // operator[] creates the entry on first use, so a master session appears as soon as one item
    // names it, whatever the order of the listing. The branches parse the name before they call
    // this, because a call for an item that does not belong here would add an empty master
    // session.
    auto entry = [&](std::uint32_t id) -> MasterSessionSummary& {
        auto& session = summary.masterSessions[id];
        session.id = id;
        return session;
    };
    switch (item.kind) {
        case TrustStoreItemKind::kRecord:
            entry(item.recordId).record = RecordState::kValid;  // checked when the record is read
            return true;
        case TrustStoreItemKind::kKeyPair:
            if (const auto id = oska::common::ParseSharedSecretName(item.name)) {
                entry(*id).oneTimeKeyPair = true;
                return true;
            }
            // A key pair with a name of another form goes to otherItems in the caller.
            return false;
        case TrustStoreItemKind::kSymmetricKey:
            // The same name form is used for two kinds: a key pair under it is an agreement under
            // way, a symmetric key under it is the shared master secret.
            if (const auto id = oska::common::ParseSharedSecretName(item.name)) {
                entry(*id).smsPresent = true;
                return true;
            }
            if (const auto key = oska::common::ParseSessionKeyName(item.name)) {
                auto& session = entry(key->masterSessionId);
                // Both parts have to match. Session id 0 with another suffix, or this suffix with
                // another id, is entered as an ordinary session key.
                if (key->sessionId == kMacKeySessionId && key->suffix == kMacKeySuffix) {
                    session.macKeyPresent = true;
                } else {
                    session.sessionKeys.push_back({key->sessionId, key->suffix, item.name});
                }
                return true;
            }
            return false;
    }
    // Reached only for a kind outside the enumerators above; such an item ends up among the other
    // items.
    return false;
}

void ReadRecord(ITrustStore& store, MasterSessionSummary& session) {
    // Without a listed record nothing is loaded: the algorithms keep their none defaults and
    // confirmed stays false.
    if (session.record == RecordState::kAbsent) {
        return;
    }
    // Loaded here only to tell a damaged record from a missing one; the values come from the
    // service's own decoding, which reads every damaged record as three zero bytes.
    auto loaded = store.loadRecord(session.id);
    if (loaded.isError()) {
        session.record = RecordState::kUnreadable;
        session.recordError =
            loaded.getError().message + " (code " + std::to_string(CodeNumber(loaded.getCode())) + ")";
    } else if (loaded.getObject().size() != kRecordSize) {
        session.record = RecordState::kWrongLength;
    }
    // Read for damaged records as well, so the report shows the values the service works with and
    // not gaps.
    session.auth = oska::common::ReadAuthenticationAlgo(store, session.id);
    session.authConf = oska::common::ReadConfidentialityAlgo(store, session.id);
    // A confirmation counts only together with the secret. smsPresent is final here, because the
    // listing has been sorted completely before the first record is read.
    session.confirmed = session.smsPresent && oska::common::ReadSecretConfirmationBlob(store, session.id);
}

void ReadLastDh0Refusal(ITrustStore& store, TrustStoreSummary& summary) {
    auto loaded = store.loadProperty(oska::common::kLastDh0RefusalProperty);
    if (loaded.isError()) {
        // A missing property is the ordinary case of a store without a refusal and leaves both
        // fields empty; any other code leaves a text.
        if (loaded.getCode() != CryptoResultCode::kNotFound) {
            summary.lastDh0RefusalError =
                loaded.getError().message + " (code " + std::to_string(CodeNumber(loaded.getCode())) + ")";
        }
        return;
    }
    summary.lastDh0Refusal = oska::session_handler::DecodeDh0Refusal(loaded.getObject());
    // Decoding gives no value for bytes it does not know. The size goes into the text as a hint at
    // what is stored.
    if (!summary.lastDh0Refusal) {
        summary.lastDh0RefusalError = "a record of " + std::to_string(loaded.getObject().size()) +
                                      " bytes in a format this version does not know";
    }
}

}  // namespace

dornek::sec::crypto::ErrorOrObjectResult<TrustStoreSummary> SummariseTrustStore(ITrustStore& store) {
    auto items = store.listItems();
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
    ReadLastDh0Refusal(store, summary);
    return summary;
}

const char* AlgorithmName(AuthenticationAlgorithm algorithm) {
    using A = AuthenticationAlgorithm;
    // eAuthNone has no entry and gets the fallback name none, and so would a new enumerator until
    // it is added here.
    static constexpr EnumName<A> kNames[] = {{A::eCmacAes256, "CMAC_AES256"}, {A::eHmacSha256, "HMAC_SHA256"}};
    return NameOf(algorithm, kNames, "none");
}

const char* AlgorithmName(AuthenticationAndCipheringAlgorithm algorithm) {
    using A = AuthenticationAndCipheringAlgorithm;
    static constexpr EnumName<A> kNames[] = {{A::eAes256Gcm, "AES256_GCM"},
                                             {A::eAes256CbcCmacAes256, "AES256_CBC_CMAC_AES256"},
                                             {A::eAes256CbcHmacSha256, "AES256_CBC_HMAC_SHA256"}};
    return NameOf(algorithm, kNames, "none");
}

// These names also go into the record field of the JSON form, so a changed spelling reaches the
// scripts that read it.
const char* RecordStateName(RecordState state) {
    static constexpr EnumName<RecordState> kNames[] = {{RecordState::kAbsent, "absent"},
                                                       {RecordState::kValid, "valid"},
                                                       {RecordState::kWrongLength, "wrong length"},
                                                       {RecordState::kUnreadable, "unreadable"}};
    return NameOf(state, kNames, "unknown");
}

const char* ItemKindName(TrustStoreItemKind kind) {
    // There is no default label, so a compiler can warn about an enumerator left out; the return
    // after the switch covers values outside the enumeration.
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
