// What a DH1's CMS signature costs with the ECU key in a PEM file and with it inside a TPM
// (swtpm through OpenSSL's tpm2 provider): one signed container per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/kapsa/KapsaOids.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "oska_test/Command.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/SoftwareTpm.h"
#include "oska_test/TempDir.h"

namespace {

namespace crypto = dornek::sec::crypto;
namespace kapsa = dornek::sec::kapsa;

// Builds the whole chain for one signing key: settings, crypto provider, trust store, container
// factory, encoder. Only the key location and the zeph directory differ between the two
// benchmarks, so their times compare like with like. A failure to create the encoder comes back as
// null, which Sign reports as a skipped run.
std::shared_ptr<kapsa::ICertificateChainEncoder> Encoder(const oska_test::TempDir& dir,
                                                         const std::filesystem::path& zeph,
                                                         const crypto::TpmKeyLocation& tpmKey) {
    crypto::CryptoSettings settings;
    settings.stateDirectory = dir / "state";
    settings.zephDirectory = zeph;
    settings.ecuTpmKey = tpmKey;
    auto provider = crypto::initCryptoLib(settings).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
    const kapsa::SignedContainerFactory factory(provider, store, nullptr);
    auto encoder = factory.CreateCertificateChainEncoder(kapsa::kSignatureEcdsaP256Sha256,
                                                         store->makeKeyId("ECU_BASE_CERT").takeObject(), false);
    return encoder.isError() ? nullptr : encoder.takeObject();
}

// The encoder arrives ready made, and payload and auxiliary data are built before the loop, so the
// timed part is encode() and its result check.
void Sign(benchmark::State& state, const std::shared_ptr<kapsa::ICertificateChainEncoder>& encoder) {
    if (!encoder) {
        state.SkipWithError("no encoder");
        return;
    }
    const std::vector<unsigned char> payload(200, 0x5A);  // about a DH1's size
    kapsa::AuxiliaryData aux;
    aux.timestamp = 1704067200;
    for (auto _ : state) {
        auto container = encoder->encode(payload, aux);
        if (container.isError()) {
            // SkipWithError does not leave the loop by itself, hence the return.
            state.SkipWithError(container.getError().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(container);
    }
}

void BM_SignDh1WithFileKey(benchmark::State& state) {
    // Declared ahead of the encoder so that it outlives it: the encoder's state directory lies
    // under it.
    const oska_test::TempDir dir("oska-tpm-bench");
    Sign(state, Encoder(dir, oska_test::ProvisionedPki::Default() / "zeph", {}));
}
BENCHMARK(BM_SignDh1WithFileKey)->Unit(benchmark::kMillisecond);

void BM_SignDh1WithTpmKey(benchmark::State& state) {
    // An empty string means the software TPM can be used; otherwise the text is the reason shown
    // for the skip.
    if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const oska_test::TempDir dir("oska-tpm-bench");
    // Has to live until Sign returns, since the key provisioned below is used through it.
    const oska_test::SoftwareTpm tpm;
    // The single quotes keep the shell from splitting or interpreting the TCTI string. Only
    // standard output is discarded, so error messages still show.
    if (!oska_test::RunCommand(std::string(OSKA_PROVISION_TOOL) + " --out " + (dir / "pki").string() + " --tpm-tcti '" +
                               tpm.Tcti() + "' >/dev/null")) {
        state.SkipWithError("provisioning into the TPM failed");
        return;
    }
    ::setenv("TPM2OPENSSL_TCTI", tpm.Tcti().c_str(), 1);  // as the service's root does
    // Encoder runs before Sign is entered, with the TCTI variable already set for the tpm2
    // provider.
    Sign(state,
         Encoder(dir, dir / "pki" / "zeph", {tpm.Tcti(), (dir / "pki" / "zeph" / "ECU_BASE_CERT.tss2.pem").string()}));
}
BENCHMARK(BM_SignDh1WithTpmKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
