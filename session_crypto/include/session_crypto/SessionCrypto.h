#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_ports/SessionCryptoIf.h"
#include "session_crypto/BasicInformation.h"

namespace oska::session_handler {

// Session cryptography over one trust store of the platform crypto library. Caches the key
// ids of shared master secrets and MAC keys it has found or derived; the caches lose an
// entry whenever its keys are removed and are emptied when the store is wiped.
class SessionCrypto final : public SessionCryptoIf {
public:
    using ICryptoServiceProvider = dornek::sec::crypto::ICryptoServiceProvider;
    using ITrustStoreManager = dornek::sec::crypto::ITrustStoreManager;
    using ITrustStore = dornek::sec::crypto::ITrustStore;
    using IKeyID = dornek::sec::crypto::IKeyID;
    using CryptoResultCode = dornek::sec::crypto::CryptoResultCode;

    // Over the trust store with this id ("OSKA" in the service) in the stores that
    // `settings` name, with the ECU identity of their ZEPH store. Throws
    // std::runtime_error when the crypto library cannot be reached.
    SessionCrypto(std::string trustStoreId, const dornek::sec::crypto::CryptoSettings& settings);
    // With the given library provider and ECU identity (started here). Throws
    // std::runtime_error.
    SessionCrypto(std::string trustStoreId, std::shared_ptr<ICryptoServiceProvider> provider,
                  std::shared_ptr<dornek::info::IBasicInformation> ecuIdentity);

    std::shared_ptr<SharedSessionSecretIf> InitializeSharedSecret(unsigned int masterSessionId) override;
    OskaReturnCodes SharedSecretExists(unsigned int masterSessionId) override;
    OskaReturnCodes FindPrimaryMasterSession(unsigned int masterSessionId,
                                             unsigned int& primaryMasterSessionId) override;
    OskaReturnCodes CreateMacTag(DhMessageType type, unsigned int masterSessionId, const std::string& brokerHostname,
                                 std::vector<unsigned char>& macTag) override;
    OskaReturnCodes StoreAlgorithms(unsigned int masterSessionId, oska::common::AuthenticationAlgorithm auth,
                                    oska::common::AuthenticationAndCipheringAlgorithm authConf) override;
    OskaReturnCodes MarkSecretAsConfirmed(unsigned int masterSessionId) override;
    OskaReturnCodes ClearSecureStorage(std::chrono::nanoseconds acceptedDh0Time) override;
    OskaReturnCodes LoadLastDh0Time(std::chrono::nanoseconds& lastDh0Time) override;
    OskaReturnCodes StoreLastDh0Refusal(std::span<const unsigned char> record) override;
    void RemoveObsoleteKeys(unsigned int currentMsid) override;
    void RemoveObsoleteSessionKeys(unsigned int currentMsid, unsigned int currentSid) override;
    OskaReturnCodes RemoveMasterSession(unsigned int masterSessionId) override;
    OskaReturnCodes BeginTransaction() override;
    OskaReturnCodes CommitTransaction() override;
    void RollbackTransaction() override;

private:
    CryptoResultCode LookupTrustStore();
    void GetOrCreateTrustStore();
    CryptoResultCode FindKeyByName(const std::string& name, std::shared_ptr<IKeyID>& keyId);
    OskaReturnCodes GetMasterSessionData(unsigned int masterSessionId);
    bool IsSecretConfirmed(unsigned int masterSessionId) const;
    OskaReturnCodes GetSessionKey(unsigned int masterSessionId, std::shared_ptr<IKeyID>& keyId);
    [[nodiscard]] bool DeriveSessionKey(unsigned int id, const std::shared_ptr<IKeyID>& smsKeyId,
                                        const std::shared_ptr<IKeyID>& keyId);
    OskaReturnCodes CalculateMac(const std::string& data, std::vector<unsigned char>& macTag,
                                 unsigned int masterSessionId);
    // `quiet`: an absent key is not worth a record. `present` (when known) names the items
    // that exist: an absent key then costs no trust store call, its record is the same.
    void RemoveSymmetricKeyIfExists(const std::string& name, bool quiet = false,
                                    const std::set<std::string>* present = nullptr);
    // Removes every item of the master session; `present` (when known) names the items that
    // exist, so that absent ones cost nothing.
    void RemoveMasterSessionItems(unsigned int masterSessionId, const std::set<std::string>* present);
    // Names of the symmetric keys and key pairs in the store, when the store can list them.
    std::optional<std::set<std::string>> ListKeyNames();
    // Runs `work` in one transaction of the open trust store; false when it did not commit.
    template <typename Work>
    [[nodiscard]] bool InOneTransaction(const char* method, Work&& work);
    // Quiet presence test of a symmetric key (no records), for the removal loops.
    bool IsKeyPresent(const std::string& name, std::shared_ptr<IKeyID>& keyId);
    void ForgetMasterSession(unsigned int masterSessionId);
    void ForgetAllMasterSessions();

    std::shared_ptr<ICryptoServiceProvider> cryptoProvider_;
    std::shared_ptr<ITrustStoreManager> trustStoreManager_;
    std::shared_ptr<dornek::info::IBasicInformation> ecuIdentity_;
    std::map<unsigned int, std::shared_ptr<IKeyID>> macKeyCache_;
    std::map<unsigned int, std::shared_ptr<IKeyID>> smsCache_;
    // MAC objects (holding their unsealed keys) of the keys in the MAC key cache.
    std::map<unsigned int, std::shared_ptr<dornek::sec::crypto::IMessageAuthenticationCode>> macCache_;
    std::string trustStoreId_;
    std::shared_ptr<ITrustStore> trustStore_;
};

}  // namespace oska::session_handler
