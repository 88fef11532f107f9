/*
 * Replaces cryptography and signing with readable text held in memory, so a test can predict each
 * tag and container by hand. The crypto fake owns one store, and the shared secret objects it
 * hands out write into that same store. A key pair must exist before a secret can be derived, and
 * the secret must exist before tags, algorithms or the confirmed flag can be made for a session.
 * The codec fake packs time and payload into a text container, unpacks it again and remembers how
 * it was called. Public switches make single steps fail.
 */
#pragma once

// Session cryptography and signed-container codec as fakes, for the message factory and its
// DH0 policy on their own: every decision (what is stored, confirmed, deleted or wiped, what
// is kept of a refusal) is seen directly.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/KapsaCodecIf.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler::message_fakes {

using Bytes = std::vector<unsigned char>;
using oska::common::AuthenticationAlgorithm;
using oska::common::AuthenticationAndCipheringAlgorithm;

inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The trust store as the factory can change it, in memory.
struct FakeStore {
    std::map<unsigned int, std::string> secrets;  // master session -> secret
    std::map<unsigned int, Bytes> records;        // master session -> {auth, authConf, flag}
    std::set<unsigned int> keyPairs;              // master sessions with a one-time key pair
    std::optional<std::chrono::nanoseconds> lastDh0Time;
    // Successful wipes so far. The count is carried across a wipe, so it can show that a second
    // one happened even when the store was already empty.
    int clears = 0;
    // Compares each member, so a test that compares copies also notices a used key pair or an
    // extra wipe.
    bool operator==(const FakeStore& other) const = default;
};

// Holds a reference to the store of the FakeSessionCrypto that made it, so it must not be used
// after that object is gone.
class FakeSharedSecret : public SharedSessionSecretIf {
public:
    FakeSharedSecret(FakeStore& store, unsigned int msid) : store_(store), msid_(msid) {}
    bool CreateEphemeralKeys(Bytes& publicKey) override {
        // Fails before anything is written: no key pair is stored and publicKey keeps its value.
        if (failKeys) return false;
        store_.keyPairs.insert(msid_);
        publicKey = B("PUB" + std::to_string(msid_));
        return true;
    }
    bool GenerateSharedSecret(Bytes peerPublicKey) override {
        // Erasing the pair makes it usable once. A second call, or one without CreateEphemeralKeys
        // before it, returns false and leaves the secrets alone.
        if (store_.keyPairs.erase(msid_) == 0) return false;
        store_.secrets[msid_] = "SMS(" + std::string(peerPublicKey.begin(), peerPublicKey.end()) + ")";
        return true;
    }
    bool DeleteSecretFromTrustStore() override { return store_.secrets.erase(msid_) == 1; }
    bool failKeys = false;

private:
    FakeStore& store_;
    unsigned int msid_;
};

// MAC tags are "<type>|<msid>|<host>|<secret>", so a wrong secret, host or id shows.
class FakeSessionCrypto : public SessionCryptoIf {
public:
    std::shared_ptr<SharedSessionSecretIf> InitializeSharedSecret(unsigned int msid) override {
        // Counted before the possible throw, so the number covers failed requests as well.
        ++initializeCalls;
        if (throwOnInitialize) throw std::runtime_error("createSessionSecret failed");
        lastSecret = std::make_shared<FakeSharedSecret>(store, msid);
        // The switch is copied when the object is made; changing it on the crypto fake later does
        // not affect a secret already handed out.
        lastSecret->failKeys = failKeys;
        return lastSecret;
    }
    OskaReturnCodes SharedSecretExists(unsigned int) override { return OskaReturnCodes::eOk; }
    OskaReturnCodes FindPrimaryMasterSession(unsigned int, unsigned int&) override { return OskaReturnCodes::eOk; }
    OskaReturnCodes CreateMacTag(DhMessageType type, unsigned int msid, const std::string& host, Bytes& tag) override {
        // Checks run in a fixed order: session id 0, then the injected failure, then the lookup.
        // The tag is written only when all three pass.
        if (msid == 0) return OskaReturnCodes::eInvalidMasterSessionId;
        if (macFailure != OskaReturnCodes::eOk) return macFailure;
        auto secret = store.secrets.find(msid);
        if (secret == store.secrets.end()) return OskaReturnCodes::eSecretNotFound;
        tag =
            B(std::to_string(static_cast<int>(type)) + "|" + std::to_string(msid) + "|" + host + "|" + secret->second);
        return OskaReturnCodes::eOk;
    }
    OskaReturnCodes StoreAlgorithms(unsigned int msid, AuthenticationAlgorithm auth,
                                    AuthenticationAndCipheringAlgorithm conf) override {
        if (store.secrets.count(msid) == 0) return OskaReturnCodes::eSecretNotFound;
        Bytes& record = store.records[msid];
        // Keeps the third byte if the record already exists and fills it with 0 if it is new. An
        // algorithm pair 2 and 3 gives {2, 3, 0} until MarkSecretAsConfirmed turns it into {2, 3,
        // 1}.
        record.resize(3);
        record[0] = static_cast<unsigned char>(auth);
        record[1] = static_cast<unsigned char>(conf);
        return OskaReturnCodes::eOk;
    }
    OskaReturnCodes MarkSecretAsConfirmed(unsigned int msid) override {
        if (store.secrets.count(msid) == 0) return OskaReturnCodes::eSecretNotFound;
        Bytes& record = store.records[msid];
        record.resize(3);
        record[2] = 1;
        return OskaReturnCodes::eOk;
    }
    OskaReturnCodes ClearSecureStorage(std::chrono::nanoseconds acceptedDh0Time) override {
        // An injected failure leaves the store exactly as it was, including the last DH0 time.
        if (wipeFailure != OskaReturnCodes::eOk) return wipeFailure;
        const int clears = store.clears;
        store = FakeStore{};
        store.clears = clears + 1;
        // Set in the same step as the wipe, so the time of the accepted DH0 is the one piece of
        // session data that a wiped store still has.
        store.lastDh0Time = acceptedDh0Time;
        return OskaReturnCodes::eOk;
    }
    OskaReturnCodes LoadLastDh0Time(std::chrono::nanoseconds& time) override {
        if (!store.lastDh0Time) return OskaReturnCodes::eSecretNotFound;
        time = *store.lastDh0Time;
        return OskaReturnCodes::eOk;
    }
    // Kept apart from the store: it survives wipes, and a refusal changes nothing else.
    OskaReturnCodes StoreLastDh0Refusal(std::span<const unsigned char> record) override {
        if (refusalFailure != OskaReturnCodes::eOk) return refusalFailure;
        keptRefusals.emplace_back(record.begin(), record.end());
        return OskaReturnCodes::eOk;
    }
    // Succeeds even when nothing is stored for the session, so it can be called at any stage of an
    // agreement.
    OskaReturnCodes RemoveMasterSession(unsigned int msid) override {
        store.secrets.erase(msid);
        store.records.erase(msid);
        store.keyPairs.erase(msid);
        return OskaReturnCodes::eOk;
    }
    // A transaction is a copy of the store to return to.
    OskaReturnCodes BeginTransaction() override {
        // Transactions do not nest: a second begin fails and keeps the first snapshot.
        if (snapshot) return OskaReturnCodes::eFailure;
        snapshot = store;
        return OskaReturnCodes::eOk;
    }
    OskaReturnCodes CommitTransaction() override {
        snapshot.reset();
        return OskaReturnCodes::eOk;
    }
    void RollbackTransaction() override {
        // Without an open transaction this does nothing. The kept refusals, the call counter and
        // the switches lie outside the store and are not rolled back.
        if (snapshot) store = *snapshot;
        snapshot.reset();
    }
    void RemoveObsoleteKeys(unsigned int) override {}
    void RemoveObsoleteSessionKeys(unsigned int, unsigned int) override {}

    FakeStore store;
    std::shared_ptr<FakeSharedSecret> lastSecret;
    int initializeCalls = 0;
    bool failKeys = false;
    bool throwOnInitialize = false;
    OskaReturnCodes macFailure = OskaReturnCodes::eOk;
    OskaReturnCodes wipeFailure = OskaReturnCodes::eOk;
    OskaReturnCodes refusalFailure = OskaReturnCodes::eOk;
    std::vector<Bytes> keptRefusals;  // every refusal record written, in order
    std::optional<FakeStore> snapshot;
};

// "Signs" by prefixing a marker and the time; "verifies" by checking the marker.
class FakeCodec : public kapsa_codec::KapsaCodecIf {
public:
    DecodeResult Decode(const std::string& container, bool useOcsp) const override {
        return Decode(container, useOcsp, Any);
    }
    DecodeResult Decode(const std::string& container, bool useOcsp, DecodeUseCase useCase) const override {
        // Cleared so that a test can tell this path, which has no given time, from DecodeAt.
        lastVerificationTime.reset();
        return Verify(container, useOcsp, useCase);
    }
    DecodeResult DecodeAt(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                          std::int64_t verificationTime) const override {
        lastVerificationTime = verificationTime;
        return Verify(container, useOcsp, useCase);
    }
    DecodeResult Verify(const std::string& container, bool useOcsp, DecodeUseCase useCase) const {
        lastUseOcsp = useOcsp;
        lastUseCase = useCase;
        DecodeResult result;
        // The first bar ends the time. Later bars belong to the payload, which matters because the
        // MAC tags contain bars themselves.
        const auto bar = container.find('|');
        if (container == kUncheckable) {
            result.status = 1;
            return result;
        }
        if (container.rfind("SIGNED:", 0) != 0 || bar == std::string::npos) {
            result.status = 3;
            return result;
        }
        // 7 is the length of "SIGNED:". From "SIGNED:1704067200|abc" this reads 1704067200 as the
        // time and leaves "abc" as the payload.
        result.header.timestamp = std::stoll(container.substr(7, bar - 7));
        result.payload = B(container.substr(bar + 1));
        return result;
    }
    Bytes Encode(const Bytes& payload, Header header) const override {
        // Returns before the header is recorded, so lastHeader still describes the last container
        // that was made.
        if (failEncode) return {};
        lastHeader = header;
        return Sign(header.timestamp, std::string(payload.begin(), payload.end()));
    }
    static Bytes Sign(std::int64_t seconds, const std::string& payload) {
        return B("SIGNED:" + std::to_string(seconds) + "|" + payload);
    }
    static std::string Payload(const Bytes& container) {
        const std::string text(container.begin(), container.end());
        // Without a bar, find returns npos and adding 1 wraps to 0, so the whole text comes back
        // instead of an exception.
        return text.substr(text.find('|') + 1);
    }
    // A container the codec cannot check (no store or root certificate): status 1.
    static constexpr const char* kUncheckable = "UNCHECKABLE";
    bool failEncode = false;
    // The recording members are mutable because the codec interface declares its methods const.
    mutable Header lastHeader;
    mutable bool lastUseOcsp = false;
    mutable DecodeUseCase lastUseCase = Any;
    mutable std::optional<std::int64_t> lastVerificationTime;  // empty: the system clock
};

constexpr std::int64_t kT = 1704067200;  // 2024-01-01T00:00:00Z
inline const std::string kHost = "broker.example";

// Suits times near kT. Seconds beyond about 9223372036 would overflow here, so tests with extreme
// values put them into the container time, which stays in seconds.
inline TimeStamp At(std::int64_t seconds) { return TimeStamp(std::chrono::nanoseconds(seconds * 1000000000LL)); }

}  // namespace oska::session_handler::message_fakes
