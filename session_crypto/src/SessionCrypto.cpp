#include "session_crypto/SessionCrypto.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "hvl_logging/EnumNames.h"
#include "hvl_logging/HVLLogging.h"
#include "session_crypto/BasicInformationMorva1.h"
#include "session_crypto/SharedSessionSecret.h"
#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_handler {
namespace {

using dornek::sec::crypto::CodeNumber;
using dornek::sec::crypto::CryptoBuffer;
using dornek::sec::crypto::kMacTypeHmacSha256;
using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// Oldest master session the service ever looks at.
constexpr unsigned int kOldestMasterSessionId = 117;
constexpr unsigned int kSessionsPerMasterSession = 24;
constexpr std::uint8_t kMacKeyLength = 32;
constexpr const char* kMacKeyDerivationLabel = "MAC";
constexpr const char* kMacKeySuffix = "Mac";
constexpr const char* kAuthKeySuffix = "Auth";
constexpr const char* kConfKeySuffix = "Conf";
using oska::common::kLastDh0RefusalProperty;
using oska::common::kLastDh0TimeProperty;

HVLLogEntry Record(const char* method) { return HVLLogEntry("SessionCrypto: ") << method; }

unsigned int Code(SessionCrypto::CryptoResultCode code) { return CodeNumber(code); }

// Session 0 is free for this use because the numbering of real sessions starts at 1. Master
// session 120 gives "session_120_0_Mac".
std::string MacKeyName(unsigned int masterSessionId) {
    return oska::common::MakeSessionKeyName(masterSessionId, 0, kMacKeySuffix);
}

const char* KeyConfirmationLabel(SessionCryptoIf::DhMessageType type) {
    using Type = SessionCryptoIf::DhMessageType;
    static constexpr hvl_logging::EnumName<Type> kLabels[] = {{Type::eDh1, "KEYCONF-D1"}, {Type::eDh2, "KEYCONF-D2"}};
    return hvl_logging::NameOf(type, kLabels, "KEYCONF-D3");
}

// Takes the characters only, without a terminating zero, so lengths in MAC input and derivation
// context equal the text lengths.
CryptoBuffer Bytes(const std::string& text) { return CryptoBuffer(text.begin(), text.end()); }

}  // namespace

namespace {

std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> ProviderFor(
    const dornek::sec::crypto::CryptoSettings& settings) {
    auto provider = dornek::sec::crypto::initCryptoLib(settings);
    if (provider.isError()) {
        throw std::runtime_error("Failed to initialize Crypto Library API");
    }
    return provider.takeObject();
}

}  // namespace

SessionCrypto::SessionCrypto(std::string trustStoreId, const dornek::sec::crypto::CryptoSettings& settings)
    : SessionCrypto(std::move(trustStoreId), ProviderFor(settings), nullptr) {
    ecuIdentity_ = std::make_shared<dornek::info::BasicInformationMorva1>(cryptoProvider_);
    ecuIdentity_->start();
}

// Throws when the provider or the trust store manager is missing, so the methods use both without
// checking them again. The trust store itself is not opened here but on first use. The identity
// may be null: only CreateMacTag needs it, and that then returns eFailure.
SessionCrypto::SessionCrypto(std::string trustStoreId, std::shared_ptr<ICryptoServiceProvider> provider,
                             std::shared_ptr<dornek::info::IBasicInformation> ecuIdentity)
    : cryptoProvider_(std::move(provider)), trustStoreId_(std::move(trustStoreId)) {
    if (!cryptoProvider_) {
        throw std::runtime_error("GetCryptoApiInstance failed");
    }
    auto manager = cryptoProvider_->createTrustStoreManager();
    if (manager.isError()) {
        throw std::runtime_error("createTrustStoreManager failed");
    }
    trustStoreManager_ = manager.takeObject();
    if (!trustStoreManager_) {
        throw std::runtime_error("TrustStoreManager nullptr");
    }
    ecuIdentity_ = std::move(ecuIdentity);
    if (ecuIdentity_) {
        // Loads the values that CreateMacTag reads later. A failed start leaves them empty and
        // does not stop construction, so key storage still works and only the tags fail.
        ecuIdentity_->start();
    }
}

// ---- Trust store access ------------------------------------------------------------------

SessionCrypto::CryptoResultCode SessionCrypto::LookupTrustStore() {
    // Once opened, the store is kept and later calls cost nothing. This never creates a store, so
    // callers that only read or remove do not leave a new empty one behind.
    if (trustStore_) {
        return CryptoResultCode::kSuccess;
    }
    auto found = trustStoreManager_->lookupForTrustStore(trustStoreId_);
    if (found.isError()) {
        return found.getError().code;
    }
    // A lookup that succeeds with a null object counts as not found, so kSuccess from this method
    // means that trustStore_ can be dereferenced.
    if (!found.getObject()) {
        return CryptoResultCode::kNotFound;
    }
    trustStore_ = found.takeObject();
    return CryptoResultCode::kSuccess;
}

// Reports its outcome through trustStore_ alone: callers must check the pointer afterwards.
// Creation is tried after a lookup error of whatever kind, and a failed creation leaves the
// pointer empty.
void SessionCrypto::GetOrCreateTrustStore() {
    HVLLogging::LogDebug(Record("GetOrCreateTrustStore"));
    if (LookupTrustStore() == CryptoResultCode::kSuccess) {
        return;
    }
    HVLLogging::LogDebug(Record("GetOrCreateTrustStore") << ": TrustStore not found, creating " << trustStoreId_);
    auto created = trustStoreManager_->createTrustStore(trustStoreId_);
    if (created.isError()) {
        HVLLogging::LogError(Record("GetOrCreateTrustStore")
                             << ": createTrustStore failed with error: " << Code(created.getError().code));
        return;
    }
    trustStore_ = created.takeObject();
}

// Needs an open trust store. On kNotFound for an absent key, `keyId` is still set to an id for
// that name, which GetSessionKey uses as the destination of a derivation. When makeKeyId itself
// fails, `keyId` keeps the value it came with.
SessionCrypto::CryptoResultCode SessionCrypto::FindKeyByName(const std::string& name, std::shared_ptr<IKeyID>& keyId) {
    HVLLogging::LogDebug(HVLLogEntry("FindKeyByName") << ": name=" << name);
    auto made = trustStore_->makeKeyId(name);
    if (made.isError()) {
        HVLLogging::LogError(HVLLogEntry("FindKeyByName")
                             << ": makeKeyId failed with error: " << Code(made.getError().code));
        return made.getError().code;
    }
    keyId = made.takeObject();
    const auto present = trustStore_->isKeyPresent(*keyId);
    HVLLogging::LogDebug(HVLLogEntry("FindKeyByName")
                         << ": key " << name << " from trust store " << trustStoreId_
                         << (present != CryptoResultCode::kSuccess ? " NOT found" : " found"));
    return present;
}

// Makes sure that the shared secret of the master session exists and that its key id is in
// smsCache_. Entries are added only after the store was opened, so callers may dereference
// trustStore_ after eOk. Absence is not cached, and a secret stored later is found by the next
// call.
OskaReturnCodes SessionCrypto::GetMasterSessionData(unsigned int masterSessionId) {
    HVLLogging::LogDebug(Record("GetMasterSessionData") << ": masterSessionId=" << masterSessionId);
    if (smsCache_.contains(masterSessionId)) {
        return OskaReturnCodes::eOk;
    }
    const auto opened = LookupTrustStore();
    if (opened != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(HVLLogEntry("GetMasterSessionData")
                             << ": lookupForTrustStore failed with error: " << Code(opened));
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    std::shared_ptr<IKeyID> keyId;
    if (FindKeyByName(oska::common::MakeSharedSecretName(masterSessionId), keyId) != CryptoResultCode::kSuccess) {
        HVLLogging::LogDebug(HVLLogEntry("GetMasterSessionData")
                             << " shared secret not found for MSID " << masterSessionId);
        return OskaReturnCodes::eSecretNotFound;
    }
    smsCache_[masterSessionId] = keyId;
    return OskaReturnCodes::eOk;
}

// Reads the record each time rather than caching the flag, so a confirmation stored a moment ago
// counts at once. Without an open store the answer is false.
bool SessionCrypto::IsSecretConfirmed(unsigned int masterSessionId) const {
    return trustStore_ && oska::common::ReadSecretConfirmationBlob(*trustStore_, masterSessionId);
}

// Drops the cached items only; the store is not touched. The MAC object has to go together with
// its key id, because it could go on signing with a key that was removed or replaced.
void SessionCrypto::ForgetMasterSession(unsigned int masterSessionId) {
    macCache_.erase(masterSessionId);
    macKeyCache_.erase(masterSessionId);
    smsCache_.erase(masterSessionId);
}

void SessionCrypto::ForgetAllMasterSessions() {
    macCache_.clear();
    macKeyCache_.clear();
    smsCache_.clear();
}

// ---- Master sessions ---------------------------------------------------------------------

std::shared_ptr<SharedSessionSecretIf> SessionCrypto::InitializeSharedSecret(unsigned int masterSessionId) {
    // The one path besides ClearSecureStorage that may create the trust store, since a new
    // agreement needs a place for its keys.
    if (!trustStore_) {
        GetOrCreateTrustStore();
    }
    if (!trustStore_) {
        return nullptr;
    }
    // The new agreement replaces the secret of this master session, so nothing made for or
    // from an earlier one may outlive it: a stale MAC key would make later tags with the old
    // secret, a stale record would describe algorithms nobody agreed this time. When they
    // cannot be removed (logged where it failed), no agreement starts on top of them.
    if (RemoveMasterSession(masterSessionId) != OskaReturnCodes::eOk) {
        HVLLogging::LogError(Record("InitializeSharedSecret") << ": the items of master session " << masterSessionId
                                                              << " could not be removed; no agreement starts");
        return nullptr;
    }
    // The constructor throws when the library cannot make a session-secret object. The exception
    // ends here, so callers see each failure as an empty pointer.
    try {
        return std::make_shared<SharedSessionSecret>(oska::common::MakeSharedSecretName(masterSessionId),
                                                     cryptoProvider_, trustStore_);
    } catch (const std::exception& error) {
        HVLLogging::LogError(Record("InitializeSharedSecret") << ": " << error.what());
        return nullptr;
    }
}

OskaReturnCodes SessionCrypto::SharedSecretExists(unsigned int masterSessionId) {
    HVLLogging::LogDebug(Record("SharedSecretExists") << ": masterSessionId=" << masterSessionId);
    const auto result = GetMasterSessionData(masterSessionId);
    // The confirmation is looked up only for a secret that exists; eSecretNotFound and
    // eTrustStoreNotFound pass through unchanged.
    if (result == OskaReturnCodes::eOk && !IsSecretConfirmed(masterSessionId)) {
        HVLLogging::LogWarning(Record("SharedSecretExists") << ": Shared secret corresponding to masterSessionId "
                                                            << masterSessionId << " is unconfirmed.");
        return OskaReturnCodes::eSecretUnconfirmed;
    }
    return result;
}

OskaReturnCodes SessionCrypto::FindPrimaryMasterSession(unsigned int masterSessionId,
                                                        unsigned int& primaryMasterSessionId) {
    HVLLogging::LogDebug(Record("FindPrimaryMasterSession") << ": masterSessionId=" << masterSessionId);
    if (masterSessionId == 0) {
        HVLLogging::LogError(Record("FindPrimaryMasterSession") << ": Invalid master session id = 0 !");
        return OskaReturnCodes::eNoSecretAvailable;
    }
    // Ids from 1 to 116 are an ordinary case and logged as information, unlike 0 above, which is
    // logged as an error. Both give the same return code.
    if (masterSessionId < kOldestMasterSessionId) {
        HVLLogging::LogInfo(Record("FindPrimaryMasterSession") << ": No shared secrets found!");
        return OskaReturnCodes::eNoSecretAvailable;
    }
    // Searches downwards, so the newest confirmed secret wins. With 120 unconfirmed, 119 absent
    // and 118 confirmed, a search from 120 sets 118. The unsigned counter cannot wrap, because the
    // loop ends when it reaches 116.
    for (unsigned int candidate = masterSessionId; candidate >= kOldestMasterSessionId; --candidate) {
        const auto result = SharedSecretExists(candidate);
        switch (result) {
            case OskaReturnCodes::eOk:
                HVLLogging::LogInfo(Record("FindPrimaryMasterSession")
                                    << ": Found confirmed SMS for MSID " << candidate);
                primaryMasterSessionId = candidate;
                return OskaReturnCodes::eOk;
            case OskaReturnCodes::eSecretNotFound:
            case OskaReturnCodes::eSecretUnconfirmed:
                // Leaves the switch only, and the loop goes on with the next lower id.
                break;
            // Without a store no lower id can have a secret either, so the search stops. The
            // caller gets the same code as for a search that found nothing.
            case OskaReturnCodes::eTrustStoreNotFound:
                HVLLogging::LogInfo(Record("FindPrimaryMasterSession") << ": Trust store does not exist");
                return OskaReturnCodes::eNoSecretAvailable;
            default:
                HVLLogging::LogError(Record("FindPrimaryMasterSession")
                                     << ": Error " << static_cast<unsigned int>(result)
                                     << " when checking for shared secret availability.");
                return result;
        }
    }
    HVLLogging::LogInfo(Record("FindPrimaryMasterSession") << ": No shared secrets found!");
    return OskaReturnCodes::eNoSecretAvailable;
}

OskaReturnCodes SessionCrypto::StoreAlgorithms(unsigned int masterSessionId, oska::common::AuthenticationAlgorithm auth,
                                               oska::common::AuthenticationAndCipheringAlgorithm authConf) {
    HVLLogging::LogDebug(Record("StoreAlgorithms"));
    // Checked first so that no algorithms are recorded for a master session without a shared
    // secret. It also opens the store that the next step dereferences.
    const auto result = GetMasterSessionData(masterSessionId);
    if (result != OskaReturnCodes::eOk) {
        return result;
    }
    if (!oska::common::StoreAuthAndConfBlob(*trustStore_, masterSessionId, auth, authConf)) {
        HVLLogging::LogError(HVLLogEntry("StoreAlgorithms") << ": StoreAuthAndConfBlob failed");
        return OskaReturnCodes::eFailure;
    }
    return OskaReturnCodes::eOk;
}

OskaReturnCodes SessionCrypto::MarkSecretAsConfirmed(unsigned int masterSessionId) {
    const auto result = GetMasterSessionData(masterSessionId);
    if (result != OskaReturnCodes::eOk) {
        return result;
    }
    // A separate code tells the caller that the secret exists but its confirmation did not reach
    // the store; until that succeeds, SharedSecretExists does not report eOk on the strength of
    // this call.
    if (!oska::common::StoreSecretConfirmationBlob(*trustStore_, masterSessionId)) {
        HVLLogging::LogError(HVLLogEntry("MarkSecretAsConfirmed") << ": StoreSecretConfirmationBlob failed");
        return OskaReturnCodes::eConfirmationNotStored;
    }
    return OskaReturnCodes::eOk;
}

OskaReturnCodes SessionCrypto::ClearSecureStorage(std::chrono::nanoseconds acceptedDh0Time) {
    HVLLogging::LogDebug(Record("ClearSecureStorage"));
    ForgetAllMasterSessions();
    // Wiped in place rather than deleted: the wipe and the time of the DH0 that asked for it
    // become durable together, so a crash can neither lose that time (and let the same DH0
    // wipe again after a restart) nor leave the old items behind.
    if (!trustStore_) {
        GetOrCreateTrustStore();
    }
    if (!trustStore_) {
        HVLLogging::LogError(Record("ClearSecureStorage")
                             << ": trust store " << trustStoreId_ << " cannot be opened; nothing was wiped");
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    const auto time = static_cast<std::uint64_t>(acceptedDh0Time.count());
    std::array<unsigned char, 8> encoded{};
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        encoded[i] = static_cast<unsigned char>(time >> (8 * (encoded.size() - 1 - i)));
    }
    const bool wiped = InOneTransaction("ClearSecureStorage", [&]() {
        const auto removed = trustStore_->removeAllItems();
        if (removed != CryptoResultCode::kSuccess) {
            HVLLogging::LogError(HVLLogEntry("ClearSecureStorage")
                                 << ": removeAllItems failed with error: " << Code(removed));
            return false;
        }
        const auto stored = trustStore_->storeProperty(kLastDh0TimeProperty, encoded);
        if (stored != CryptoResultCode::kSuccess) {
            HVLLogging::LogError(HVLLogEntry("ClearSecureStorage")
                                 << ": storing the DH0 time failed with error: " << Code(stored));
            return false;
        }
        return true;
    });
    if (!wiped) {
        return OskaReturnCodes::eFailure;
    }
    // The wipe is durable already, but the sealed items it removed may still be in the
    // journal until it is checkpointed, emptied and synced: only then is the DH0 handled.
    // (The commit purges already; this repeats what it could not finish.)
    const auto purged = trustStore_->purgeRemovedItems();
    if (purged != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(Record("ClearSecureStorage")
                             << ": the wiped items are still in the trust store's journal; purging it failed with "
                                "error: "
                             << Code(purged));
        return OskaReturnCodes::eFailure;
    }
    return OskaReturnCodes::eOk;
}

OskaReturnCodes SessionCrypto::LoadLastDh0Time(std::chrono::nanoseconds& lastDh0Time) {
    // Looks the store up without creating it, so reading the time has no side effect on disk.
    if (LookupTrustStore() != CryptoResultCode::kSuccess) {
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    auto loaded = trustStore_->loadProperty(kLastDh0TimeProperty);
    if (loaded.isError()) {
        // An absent property is an expected state, for example before the first wipe, and gets its
        // own code without an error entry. Other load errors are logged and give eFailure.
        if (loaded.getError().code == CryptoResultCode::kNotFound) {
            return OskaReturnCodes::eSecretNotFound;
        }
        HVLLogging::LogError(Record("LoadLastDh0Time")
                             << ": loadProperty failed with error: " << Code(loaded.getError().code));
        return OskaReturnCodes::eFailure;
    }
    const auto& bytes = loaded.getObject();
    // The decoder below would accept another length and give a wrong time, so only the exact width
    // written by ClearSecureStorage is taken.
    if (bytes.size() != 8) {
        HVLLogging::LogError(Record("LoadLastDh0Time") << ": stored DH0 time has " << bytes.size() << " bytes");
        return OskaReturnCodes::eFailure;
    }
    std::uint64_t time = 0;
    for (const unsigned char byte : bytes) {
        // Reverses the big-endian encoding by moving the earlier bytes up for each new one. The
        // final bytes 1 and 2 give 1, then 1 * 256 + 2 = 258.
        time = (time << 8) | byte;
    }
    lastDh0Time = std::chrono::nanoseconds(static_cast<std::int64_t>(time));
    return OskaReturnCodes::eOk;
}

OskaReturnCodes SessionCrypto::StoreLastDh0Refusal(std::span<const unsigned char> record) {
    if (LookupTrustStore() != CryptoResultCode::kSuccess) {
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    const auto stored = trustStore_->storeProperty(kLastDh0RefusalProperty, record);
    if (stored != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(Record("StoreLastDh0Refusal") << ": storeProperty failed with error: " << Code(stored));
        return OskaReturnCodes::eFailure;
    }
    return OskaReturnCodes::eOk;
}

// ---- Transactions ------------------------------------------------------------------------

template <typename Work>
bool SessionCrypto::InOneTransaction(const char* method, Work&& work) {
    // A store that cannot group calls still makes each of them durable on its own.
    const auto begun = trustStore_->beginTransaction();
    // Runs `work` between begin and commit and returns true only when both the work and the commit
    // succeed. `grouped` remembers whether a transaction was really opened, so that a store
    // answering kNotSupported gets neither a commit nor a rollback. In such a store, steps done
    // before a failure stay in place.
    const bool grouped = begun == CryptoResultCode::kSuccess;
    if (!grouped && begun != CryptoResultCode::kNotSupported) {
        HVLLogging::LogError(HVLLogEntry(method) << ": beginTransaction failed with error: " << Code(begun));
        return false;
    }
    if (!work()) {
        if (grouped) {
            trustStore_->rollbackTransaction();
        }
        return false;
    }
    if (grouped) {
        const auto committed = trustStore_->commitTransaction();
        if (committed != CryptoResultCode::kSuccess) {
            HVLLogging::LogError(HVLLogEntry(method) << ": commitTransaction failed with error: " << Code(committed));
            return false;
        }
    }
    return true;
}

// Opens an existing store but does not create one. A store that cannot group calls also gives eOk,
// and the writes that follow then take effect one by one.
OskaReturnCodes SessionCrypto::BeginTransaction() {
    if (LookupTrustStore() != CryptoResultCode::kSuccess) {
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    const auto begun = trustStore_->beginTransaction();
    if (begun != CryptoResultCode::kSuccess && begun != CryptoResultCode::kNotSupported) {
        HVLLogging::LogError(Record("BeginTransaction") << ": beginTransaction failed with error: " << Code(begun));
        return OskaReturnCodes::eFailure;
    }
    return OskaReturnCodes::eOk;
}

OskaReturnCodes SessionCrypto::CommitTransaction() {
    // Does not look the store up: a transaction can only be open on a store that BeginTransaction
    // has already opened.
    if (!trustStore_) {
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    const auto committed = trustStore_->commitTransaction();
    if (committed != CryptoResultCode::kSuccess && committed != CryptoResultCode::kNotSupported) {
        HVLLogging::LogError(Record("CommitTransaction")
                             << ": commitTransaction failed with error: " << Code(committed));
        // After a failed commit, keys made since BeginTransaction may not exist, while the caches
        // could still hold their ids. Forgetting them makes the next call ask the store again.
        ForgetAllMasterSessions();
        return OskaReturnCodes::eFailure;
    }
    return OskaReturnCodes::eOk;
}

// Clears the caches even when no store is open. Keys derived inside the transaction disappear with
// it, and a cached MAC object would otherwise go on making tags with one of them.
void SessionCrypto::RollbackTransaction() {
    ForgetAllMasterSessions();
    if (trustStore_) {
        trustStore_->rollbackTransaction();
    }
}

// ---- MAC keys and tags -------------------------------------------------------------------

OskaReturnCodes SessionCrypto::GetSessionKey(unsigned int masterSessionId, std::shared_ptr<IKeyID>& keyId) {
    if (auto cached = macKeyCache_.find(masterSessionId); cached != macKeyCache_.end()) {
        keyId = cached->second;
        return OskaReturnCodes::eOk;
    }
    const auto result = GetMasterSessionData(masterSessionId);
    if (result != OskaReturnCodes::eOk) {
        return result;
    }
    const auto found = FindKeyByName(MacKeyName(masterSessionId), keyId);
    if (found == CryptoResultCode::kSuccess) {
        macKeyCache_[masterSessionId] = keyId;
        return OskaReturnCodes::eOk;
    }
    // Only a clear kNotFound with a usable id leads on to a derivation. Other errors could mean
    // that the key is there but unreadable, and an empty `keyId` means that no id for the name
    // could be made.
    if (found != CryptoResultCode::kNotFound || !keyId) {
        HVLLogging::LogError(Record("GetSessionKey") << ": masterSessionId=" << masterSessionId
                                                     << " error code OskaReturnCodes::" << Code(found));
        return OskaReturnCodes::eFailure;
    }
    // The entry in smsCache_ is there because GetMasterSessionData returned eOk above. The new key
    // is stored under the id that FindKeyByName filled in, so later lookups find it by name.
    if (!DeriveSessionKey(masterSessionId, smsCache_[masterSessionId], keyId)) {
        return OskaReturnCodes::eFailure;
    }
    HVLLogging::LogInfo(Record("GetSessionKey") << ": Key derived");
    macKeyCache_[masterSessionId] = keyId;
    return OskaReturnCodes::eOk;
}

// Derives from the shared secret with the decimal id as context and "MAC" as label, and stores the
// result under `keyId`. For id 120 the context is the three bytes of "120". Changing the context,
// label or length gives a different key, and the tags would no longer match those of a peer that
// uses the same inputs.
bool SessionCrypto::DeriveSessionKey(unsigned int id, const std::shared_ptr<IKeyID>& smsKeyId,
                                     const std::shared_ptr<IKeyID>& keyId) {
    const CryptoBuffer context = Bytes(std::to_string(id));
    const CryptoBuffer label = Bytes(kMacKeyDerivationLabel);
    // A missing secret id is treated as kNotFound without calling the store, so one error path
    // below handles both cases.
    const auto derived = smsKeyId ? trustStore_->deriveSessionKey(*smsKeyId, *keyId, kMacKeyLength, context, label)
                                  : CryptoResultCode::kNotFound;
    if (derived != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(Record("DeriveSessionKey") << ": deriveSessionKey failed with error: " << Code(derived));
        return false;
    }
    return true;
}

// Signs `data` with HMAC-SHA-256 under the MAC key of the master session, deriving that key if it
// does not exist yet. `macTag` is written only on success.
OskaReturnCodes SessionCrypto::CalculateMac(const std::string& data, std::vector<unsigned char>& macTag,
                                            unsigned int masterSessionId) {
    std::shared_ptr<IKeyID> keyId;
    const auto result = GetSessionKey(masterSessionId, keyId);
    if (result != OskaReturnCodes::eOk) {
        return result;
    }
    // One MAC object per master session: it keeps the unsealed key in locked memory, so later
    // tags neither read nor unseal it again. Dropped with the key id whenever the key may go.
    auto& cached = macCache_[masterSessionId];
    if (!cached) {
        auto mac = cryptoProvider_->createMessageAuthenticationCode(kMacTypeHmacSha256, keyId);
        if (mac.isError()) {
            HVLLogging::LogError(Record("CalculateMac") << ": createMessageAuthenticationCode failed with error: "
                                                        << Code(mac.getError().code));
            // Indexing the map above has already made an empty entry, which is taken out again
            // here. `cached` refers to that entry and must not be used after the erase, so the
            // method returns at once.
            macCache_.erase(masterSessionId);
            return OskaReturnCodes::eFailure;
        }
        if (!mac.getObject()) {
            HVLLogging::LogError(Record("CalculateMac") << ": createMessageAuthenticationCode returned nullptr");
            macCache_.erase(masterSessionId);
            return OskaReturnCodes::eFailure;
        }
        cached = mac.takeObject();
    }
    const CryptoBuffer input = Bytes(data);
    auto tag = cached->sign(input);
    if (tag.isError()) {
        HVLLogging::LogError(Record("CalculateMac") << ": sign failed with error: " << Code(tag.getError().code));
        return OskaReturnCodes::eFailure;
    }
    macTag = tag.takeObject();
    return OskaReturnCodes::eOk;
}

// Builds the text to be confirmed from the message type, the broker, the vehicle identity and the
// id, then has CalculateMac sign it. Missing identity values end in eFailure before a key is
// looked up or derived.
OskaReturnCodes SessionCrypto::CreateMacTag(DhMessageType type, unsigned int masterSessionId,
                                            const std::string& brokerHostname, std::vector<unsigned char>& macTag) {
    HVLLogging::LogDebug(Record("CreateMacTag") << ": masterSessionId =" << masterSessionId);
    if (masterSessionId == 0) {
        return OskaReturnCodes::eInvalidMasterSessionId;
    }
    if (!ecuIdentity_) {
        return OskaReturnCodes::eFailure;
    }
    auto vinFuture = ecuIdentity_->getZephVIN();
    // An identity provider may return a future without shared state, on which get() must not be
    // called. That case becomes an empty string and is refused below like an empty value.
    const std::string vin = vinFuture.valid() ? vinFuture.get() : std::string();
    HVLLogging::LogDebug(Record("CreateMacTag") << ": GetVin()= " << vin);
    if (vin.empty()) {
        return OskaReturnCodes::eFailure;
    }
    const std::string address = ecuIdentity_->getZephHostDiagnosticNodeAddress();
    HVLLogging::LogDebug(Record("CreateMacTag") << ": GetDiagnosticId()= " << address);
    if (address.empty()) {
        return OskaReturnCodes::eFailure;
    }
    // The order and the single underscore are part of the signed text, so the peer must build it
    // in the same way. Type eDh1, host "h", VIN "V", address "A" and id 120 give
    // "KEYCONF-D1hV_A120".
    const std::string macData = std::string(KeyConfirmationLabel(type)) + brokerHostname + vin + "_" + address +
                                std::to_string(masterSessionId);
    HVLLogging::LogDebug(Record("CreateMacTag") << ": macData= " << macData);
    return CalculateMac(macData, macTag, masterSessionId);
}

// ---- Removal of obsolete keys ------------------------------------------------------------

void SessionCrypto::RemoveSymmetricKeyIfExists(const std::string& name, bool quiet,
                                               const std::set<std::string>* present) {
    // Removal by name that tolerates absence. `quiet` silences only the message for an absent key;
    // failures are still logged. Problems with a single key are not returned, so a clean-up goes
    // on with the next name.
    auto keyId = trustStore_->makeKeyId(name);
    if (keyId.isError() || !keyId.getObject()) {
        return;
    }
    // With a listing, an absent name is settled without a call to the store. A null `present`
    // means that no listing is available, and then the removal is simply tried.
    const auto removed = present != nullptr && !present->contains(name)
                             ? CryptoResultCode::kNotFound
                             : trustStore_->removeSymmetricKey(*keyId.getObject());
    if (removed == CryptoResultCode::kSuccess) {
        HVLLogging::LogInfo(HVLLogEntry("SessionCrypto: ") << "Symmetric key removed, id=" << name);
    } else if (removed == CryptoResultCode::kNotFound) {
        if (!quiet) {
            HVLLogging::LogDebug(HVLLogEntry("SessionCrypto: ") << "RemoveSymmetricKeyIfExists"
                                                                << "Symmetric key not found, id=" << name);
        }
    } else {
        HVLLogging::LogWarning(HVLLogEntry("SessionCrypto: ") << "Failed to remove symmetric key, id=" << name);
    }
}

// No value means that the listing failed, which differs from an empty set: the removal code then
// tries each name instead of taking them all for absent.
std::optional<std::set<std::string>> SessionCrypto::ListKeyNames() {
    auto items = trustStore_->listItems();
    if (items.isError()) {
        return std::nullopt;
    }
    std::set<std::string> names;
    for (const auto& item : items.getObject()) {
        // Records are left out because they are removed by their numeric id and not by name; the
        // set serves only for keys and key pairs.
        if (item.kind != dornek::sec::crypto::TrustStoreItemKind::kRecord) {
            names.insert(item.name);
        }
    }
    return names;
}

// Removes what may exist under one master session, working from rebuilt names and not from a
// secret that has to be there. This also clears the remains of an agreement that stopped halfway.
// Needs an open store; the callers put it inside a transaction.
void SessionCrypto::RemoveMasterSessionItems(unsigned int masterSessionId, const std::set<std::string>* present) {
    ForgetMasterSession(masterSessionId);
    const auto remove = [&](const std::string& name) { RemoveSymmetricKeyIfExists(name, true, present); };
    // The full 32-bit id: the record of one master session never takes another's along.
    // Absent is the usual case; a failure is logged by the trust store.
    static_cast<void>(trustStore_->removeRecord(masterSessionId));
    remove(MacKeyName(masterSessionId));
    for (unsigned int i = 1; i <= kSessionsPerMasterSession; ++i) {
        // Master session 120 gives 119 * 24 + 1 = 2857 for i = 1 and 2880 for i = 24, with two
        // possible keys for each session.
        const unsigned int sessionId = (masterSessionId - 1) * kSessionsPerMasterSession + i;
        remove(oska::common::MakeSessionKeyName(masterSessionId, sessionId, kAuthKeySuffix));
        remove(oska::common::MakeSessionKeyName(masterSessionId, sessionId, kConfKeySuffix));
    }
    const std::string smsName = oska::common::MakeSharedSecretName(masterSessionId);
    remove(smsName);
    // The one-time key pair uses the same name as the shared secret but is a different kind of
    // item, so removing the symmetric key does not cover it. The listing holds both kinds, and the
    // name alone tells whether a try is worthwhile.
    if (present == nullptr || present->contains(smsName)) {
        if (auto keyId = trustStore_->makeKeyId(smsName); !keyId.isError() && keyId.getObject()) {
            if (trustStore_->removeKeyPair(*keyId.getObject()) == CryptoResultCode::kSuccess) {
                HVLLogging::LogInfo(Record("RemoveMasterSession") << ": one-time key pair removed, id=" << smsName);
            }
        }
    }
}

OskaReturnCodes SessionCrypto::RemoveMasterSession(unsigned int masterSessionId) {
    HVLLogging::LogDebug(Record("RemoveMasterSession") << ": masterSessionId=" << masterSessionId);
    // Comes before the lookup, so the cached entries are gone even when the store cannot be
    // opened.
    ForgetMasterSession(masterSessionId);
    const auto opened = LookupTrustStore();
    // Without a store there is nothing to remove, so the aim is already met. Other lookup errors
    // are reported, since items may still lie in a store that did not open.
    if (opened == CryptoResultCode::kNotFound) {
        return OskaReturnCodes::eOk;
    }
    if (opened != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(HVLLogEntry("RemoveMasterSession")
                             << ": lookupForTrustStore failed with error: " << Code(opened));
        return OskaReturnCodes::eTrustStoreNotFound;
    }
    const auto present = ListKeyNames();
    const bool removed = InOneTransaction("RemoveMasterSession", [&]() {
        // The pointer refers to the set inside `present`, which outlives the call because the work
        // runs at once within InOneTransaction.
        RemoveMasterSessionItems(masterSessionId, present ? &*present : nullptr);
        return true;
    });
    return removed ? OskaReturnCodes::eOk : OskaReturnCodes::eFailure;
}

// Unlike FindKeyByName, it writes no log entries, accepts a null id object and gives only yes or
// no. `keyId` is also set when the key is absent, so callers must go by the return value.
bool SessionCrypto::IsKeyPresent(const std::string& name, std::shared_ptr<IKeyID>& keyId) {
    auto made = trustStore_->makeKeyId(name);
    if (made.isError() || !made.getObject()) {
        return false;
    }
    keyId = made.takeObject();
    return trustStore_->isKeyPresent(*keyId) == CryptoResultCode::kSuccess;
}

void SessionCrypto::RemoveObsoleteKeys(unsigned int currentMsid) {
    HVLLogging::LogDebug(Record("RemoveObsoleteKeys") << ": currentMsid=" << currentMsid);
    const auto opened = LookupTrustStore();
    if (opened != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(HVLLogEntry("RemoveObsoleteKeys")
                             << ": lookupForTrustStore failed with error: " << Code(opened));
        return;
    }
    const auto present = ListKeyNames();
    // The newest confirmed secret stays until a newer one is confirmed, however old it is:
    // after a master session without the backend it is the only primary the next DH1 has.
    const unsigned int oldestRemoved = (currentMsid < 2 ? 2 : currentMsid) - 2;
    unsigned int newestConfirmed = 0;
    for (unsigned int m = currentMsid; m >= kOldestMasterSessionId && newestConfirmed == 0; --m) {
        const std::string smsName = oska::common::MakeSharedSecretName(m);
        std::shared_ptr<IKeyID> smsKeyId;
        const bool stored = (!present || present->contains(smsName)) && IsKeyPresent(smsName, smsKeyId);
        if (stored && IsSecretConfirmed(m)) {
            newestConfirmed = m;
        }
    }
    // Every removal below and one commit at the end, whatever the number of keys.
    const bool done = InOneTransaction("RemoveObsoleteKeys", [&]() {
        for (unsigned int m = oldestRemoved; m >= kOldestMasterSessionId; --m) {
            if (m == newestConfirmed) {
                HVLLogging::LogInfo(Record("RemoveObsoleteKeys")
                                    << ": SMS kept, id=" << oska::common::MakeSharedSecretName(m)
                                    << " (the newest confirmed secret)");
                continue;
            }
            ForgetMasterSession(m);
            const std::string smsName = oska::common::MakeSharedSecretName(m);
            std::shared_ptr<IKeyID> smsKeyId;
            if (!IsKeyPresent(smsName, smsKeyId)) {
                HVLLogging::LogDebug(Record("RemoveObsoleteKeys") << ": SMS not found with ID=" << smsName);
                // Whatever an agreement that never completed left behind goes too.
                RemoveMasterSessionItems(m, present ? &*present : nullptr);
                continue;
            }
            HVLLogging::LogDebug(Record("RemoveObsoleteKeys") << ": SMS found with ID=" << smsName);
            // Absent is the usual case; a failure is logged by the trust store.
            static_cast<void>(trustStore_->removeRecord(m));
            const auto* known = present ? &*present : nullptr;
            RemoveSymmetricKeyIfExists(MacKeyName(m), false, known);
            for (unsigned int i = 1; i <= kSessionsPerMasterSession; ++i) {
                const unsigned int sessionId = (m - 1) * kSessionsPerMasterSession + i;
                RemoveSymmetricKeyIfExists(oska::common::MakeSessionKeyName(m, sessionId, kAuthKeySuffix), false,
                                           known);
                RemoveSymmetricKeyIfExists(oska::common::MakeSessionKeyName(m, sessionId, kConfKeySuffix), false,
                                           known);
            }
            if (trustStore_->removeSymmetricKey(*smsKeyId) != CryptoResultCode::kSuccess) {
                HVLLogging::LogWarning(Record("RemoveObsoleteKeys") << ": Failed to remove SMS, id=" << smsName);
            } else {
                HVLLogging::LogWarning(Record("RemoveObsoleteKeys") << ": SMS removed, id=" << smsName);
            }
        }
        return true;
    });
    if (!done) {
        return;  // logged where it failed; the next clean-up tries again
    }
    HVLLogging::LogInfo(Record("RemoveObsoleteKeys") << ": SMS cleanup done");
}

// Removes Auth and Conf keys only; shared secrets, MAC keys and records stay. The MAC key is out
// of reach here because it is named with session 0, and the ranges below start at 2785 or higher.
void SessionCrypto::RemoveObsoleteSessionKeys(unsigned int currentMsid, unsigned int currentSid) {
    HVLLogging::LogDebug(Record("RemoveObsoleteSessionKeys")
                         << ": currentMsid=" << currentMsid << ", currentSid=" << currentSid);
    const auto opened = LookupTrustStore();
    if (opened != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(HVLLogEntry("RemoveObsoleteSessionKeys")
                             << ": lookupForTrustStore failed with error: " << Code(opened));
        return;
    }
    // One listing instead of a removal attempt per absent key (most of them are).
    const auto present = ListKeyNames();
    const auto* known = present ? &*present : nullptr;
    // Takes the signed counter of the loops below and narrows it for the key name. The loops pass
    // only values that start at a positive `first`.
    auto removeSessionKeys = [this, known](unsigned int m, std::int64_t sessionId) {
        const auto s = static_cast<std::uint32_t>(sessionId);
        RemoveSymmetricKeyIfExists(oska::common::MakeSessionKeyName(m, s, kAuthKeySuffix), false, known);
        RemoveSymmetricKeyIfExists(oska::common::MakeSessionKeyName(m, s, kConfKeySuffix), false, known);
    };
    const bool done = InOneTransaction("RemoveObsoleteSessionKeys", [&]() {
        // Begins with the current master session, which may hold outdated session keys of its own,
        // and goes down to 117.
        for (unsigned int m = currentMsid; m >= kOldestMasterSessionId; --m) {
            // Costs only a new lookup later for a master session whose secret and MAC key remain;
            // the next use fills the caches again.
            ForgetMasterSession(m);
            std::shared_ptr<IKeyID> smsKeyId;
            if (!IsKeyPresent(oska::common::MakeSharedSecretName(m), smsKeyId)) {
                continue;
            }
            // Signed arithmetic: a session id of 0 or 1 must not wrap into an endless range.
            const std::int64_t first = (static_cast<std::int64_t>(m) - 1) * kSessionsPerMasterSession + 1;
            const std::int64_t last = static_cast<std::int64_t>(m) * kSessionsPerMasterSession;
            if (m == currentMsid) {
                // An exclusive bound that spares the current session and the one before it. For
                // master session 120 and session 2860 the range starts at 2857 and `end` is 2859,
                // so 2857 and 2858 go. A current id beyond the range, such as 3000, is capped at
                // 2881, and the loop then stops after 2880. With a current id of 0, `end` is -1
                // and nothing is removed.
                const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(currentSid) - 1, last + 1);
                for (std::int64_t s = first; s < end; ++s) {
                    removeSessionKeys(m, s);
                }
            } else {
                // For lower master sessions the whole range of 24 sessions goes, here with an
                // inclusive bound: 119 covers 2833 to 2856.
                for (std::int64_t s = first; s <= last; ++s) {
                    removeSessionKeys(m, s);
                }
            }
        }
        return true;
    });
    if (!done) {
        return;  // logged where it failed; the next clean-up tries again
    }
    HVLLogging::LogInfo(Record("RemoveObsoleteSessionKeys") << ": SKS cleanup done");
}

}  // namespace oska::session_handler
