// What one DH0 or DH2 container costs the vehicle to verify through the codec (the ZEPH
// store's versions looked at, the chain built, revocation judged at authentic time), with no
// revocation list installed and with lists of the test PKI whose backend CA list holds the
// given number of entries. The lists are read and verified once; the per-container cost must
// not grow with the entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "TestPki.h"
#include "dornek/sec/crypto/CryptoSettings.h"
#include "messages/FndKapsaCodec.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;
using oska_messages_test::CrlPem;
using oska_messages_test::InstallCrl;
using oska_messages_test::MakeCrl;
using oska_messages_test::TestPki;

// Argument: entries of the backend CA's list; 0 installs no list at all.
void BM_VerifyAgentContainer(benchmark::State& state) {
    const TestPki& pki = TestPki::Shared();
    oska_test::TempDir dir{"oska-revocation-bench"};
    const auto zephDir = dir.Path() / "zeph";
    pki.WriteZephDir(zephDir, pki.Ecu());
    const auto entries = static_cast<std::size_t>(state.range(0));
    if (entries > 0) {
        InstallCrl(zephDir, "root.crl", MakeCrl(pki.RootCa(), {}, -1h, 24h));
        InstallCrl(zephDir, "backend-ca.crl.pem", MakeCrl(pki.BackendCa(), {}, -1h, 24h, entries));
        state.counters["list_bytes"] = static_cast<double>(std::filesystem::file_size(zephDir / "backend-ca.crl.pem"));
    }
    const std::int64_t now = std::time(nullptr);
    const auto container = pki.Sign(pki.Agent(), {1, 2, 3}, now, dir.Path());
    dornek::sec::crypto::CryptoSettings settings;
    settings.stateDirectory = dir.Path() / "state";
    settings.zephDirectory = zephDir;
    const kapsa_codec::FndKapsaCodec codec("OSKA", settings);
    const std::string bytes(container.begin(), container.end());
    // The first container reads, parses and verifies the lists; it is not what a cycle costs.
    if (codec.DecodeAt(bytes, true, kapsa_codec::KapsaCodecIf::OskaAgent, now).status != 0) {
        state.SkipWithError("the agent's container is refused");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.DecodeAt(bytes, true, kapsa_codec::KapsaCodecIf::OskaAgent, now));
    }
}
BENCHMARK(BM_VerifyAgentContainer)->Arg(0)->Arg(25000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
