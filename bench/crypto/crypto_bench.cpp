// Costs of the trust store operations on the service's paths: a durable record write, a
// MAC tag with a cached MAC key, and a whole X25519 agreement stored in the trust store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "dornek/sec/crypto/CryptoApi.h"
#include "session_crypto/SessionCrypto.h"
#include "session_crypto/TrustStoreRecords.h"

namespace {

using namespace dornek::sec::crypto;

// Times three operations of the crypto library against real state on disk. Each benchmark makes
// its own temporary directory, opens a provider and a trust store in it, and does its one-off
// set-up before the loop, so that only the loop body is timed. The MAC benchmark also needs a
// vehicle identity, which a stub with fixed answers supplies.
class FixedIdentity final : public dornek::info::IBasicInformation {
public:
    void start() override {}
    std::string getZephHostDiagnosticNodeAddress() const override { return "1010"; }
    std::string getPartitionDiagnosticNodeAddress() const override { return {}; }
    // The value is set before the future is handed out, so get() returns at once; the shared state
    // outlives the local promise.
    std::future<std::string> getZephVIN() const override {
        std::promise<std::string> vin;
        vin.set_value("OSKATEST000000001");
        return vin.get_future();
    }
    // A default-constructed future has no shared state: valid() is false, and get() must not be
    // called on it.
    std::future<std::string> getSparePartNumber() const override { return {}; }
    std::future<std::string> getApplicationSoftwareVersionNumber() const override { return {}; }
    std::future<std::string> getEcuHardwareVersionNumber() const override { return {}; }
};

// A state directory of its own, removed afterwards.
struct StateDirectory {
    StateDirectory() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X's in
        // place.
        char pattern[] = "/tmp/oska-crypto-bench-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~StateDirectory() { std::filesystem::remove_all(path); }
    CryptoSettings Settings() const { return CryptoSettings{path / "state", {}, {}, path / "zeph"}; }
    std::filesystem::path path;
};

void BM_StoreRecordDurably(benchmark::State& state) {
    // Declared first, so it is destroyed last: the store handle goes before the directory is
    // removed.
    StateDirectory dir;
    auto store = initCryptoLib(dir.Settings())
                     .takeObject()
                     ->createTrustStoreManager()
                     .takeObject()
                     ->createTrustStore("B")
                     .takeObject();
    const std::vector<unsigned char> record = {2, 1, 1};
    std::uint32_t id = 0;
    for (auto _ : state) {
        // The ids cycle through 0 to 63, so from the 65th iteration on (64 % 64 = 0) an id already
        // used is written again.
        benchmark::DoNotOptimize(store->storeRecord(id++ % 64, record));
    }
}
BENCHMARK(BM_StoreRecordDurably)->Unit(benchmark::kMicrosecond);

void BM_CreateMacTagWithCachedKey(benchmark::State& state) {
    StateDirectory dir;
    auto provider = initCryptoLib(dir.Settings()).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA").takeObject();
    const std::vector<unsigned char> sms(32, 7);
    (void)store->storeSymmetricKey(*store->makeKeyId(oska::common::MakeSharedSecretName(124)).takeObject(), sms);
    // Shares the provider under which the secret for 124 was stored above, the same number
    // CreateMacTag is given below.
    oska::session_handler::SessionCrypto sut("OSKA", provider, std::make_shared<FixedIdentity>());
    std::vector<unsigned char> tag;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sut.CreateMacTag(oska::session_handler::SessionCryptoIf::DhMessageType::eDh2, 124, "broker", tag));
    }
}
BENCHMARK(BM_CreateMacTagWithCachedKey)->Unit(benchmark::kMicrosecond);

void BM_X25519AgreementInTrustStore(benchmark::State& state) {
    StateDirectory dir;
    auto provider = initCryptoLib(dir.Settings()).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA").takeObject();
    auto peer = provider->createSessionSecret(store).takeObject();
    (void)peer->generateOneTimeKeyPair("peer", kKeyPairTypeX25519);
    // The peer's key pair and public key are made once, outside the timing.
    const auto peerPublic = peer->getOneTimePublicKey().takeObject();
    for (auto _ : state) {
        // A fresh object per iteration, so its creation and key generation count towards the time.
        auto own = provider->createSessionSecret(store).takeObject();
        (void)own->generateOneTimeKeyPair("shared_secret_124", kKeyPairTypeX25519);
        benchmark::DoNotOptimize(own->getOneTimePublicKey());
        benchmark::DoNotOptimize(own->generateSharedSessionSecret(peerPublic));
    }
}
BENCHMARK(BM_X25519AgreementInTrustStore)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
