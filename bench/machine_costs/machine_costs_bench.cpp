// Kernel costs of this machine, next to which the service's cycle is read: its floors are
// user-space work measured in hot loops, while each cycle also enters the kernel several
// hundred times, hands work between threads and syncs its store. These costs differ
// widely between bare metal and virtual machines, so they are measured here rather than
// assumed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "oska_bench/BenchSupport.h"

namespace {

using oska_bench::ProcessCpuSeconds;
using oska_bench::Require;

// Reports the process's CPU per iteration (all threads) beside the wall time.
template <typename Body>
void TimeCost(benchmark::State& state, Body&& body) {
    const double start = ProcessCpuSeconds();
    for (auto _ : state) {
        body();
    }
    if (state.iterations() > 0) {
        state.counters["cpu_us"] = (ProcessCpuSeconds() - start) / static_cast<double>(state.iterations()) * 1e6;
    }
}

// The cheapest system call: what every log record, lock and socket read pays at least.
void BM_NullSystemCall(benchmark::State& state) {
    TimeCost(state, [] { benchmark::DoNotOptimize(syscall(SYS_getppid)); });
}
BENCHMARK(BM_NullSystemCall)->Unit(benchmark::kMicrosecond);

// A read lock taken and released on one byte, as the store's library does around each
// read and write.
void BM_FileLockPair(benchmark::State& state) {
    char path[] = "/tmp/machine-costs-XXXXXX";
    const int fd = mkstemp(path);
    Require(fd >= 0, "temporary file");
    unlink(path);
    struct flock lock {};
    lock.l_whence = SEEK_SET;
    lock.l_start = 123;
    lock.l_len = 1;
    TimeCost(state, [&] {
        lock.l_type = F_RDLCK;
        Require(fcntl(fd, F_SETLK, &lock) == 0, "lock");
        lock.l_type = F_UNLCK;
        Require(fcntl(fd, F_SETLK, &lock) == 0, "unlock");
    });
    close(fd);
}
BENCHMARK(BM_FileLockPair)->Unit(benchmark::kMicrosecond);

// One byte to a sleeping thread and one back: two wake-ups, as a message takes from the
// network thread to the main thread and the answer back.
void BM_ThreadWakeRoundTrip(benchmark::State& state) {
    int there[2];
    int back[2];
    Require(pipe(there) == 0 && pipe(back) == 0, "pipes");
    std::thread peer([&] {
        char byte = 0;
        while (read(there[0], &byte, 1) == 1 && byte != 'q') {
            Require(write(back[1], &byte, 1) == 1, "answer");
        }
    });
    char byte = 'x';
    TimeCost(state, [&] {
        Require(write(there[1], &byte, 1) == 1, "send");
        Require(read(back[0], &byte, 1) == 1, "receive");
    });
    byte = 'q';
    Require(write(there[1], &byte, 1) == 1, "stop");
    peer.join();
    for (const int fd : {there[0], there[1], back[0], back[1]}) close(fd);
}
BENCHMARK(BM_ThreadWakeRoundTrip)->Unit(benchmark::kMicrosecond);

// A thread started and joined, as each broker connection does for its network and
// callback threads.
void BM_ThreadStartJoin(benchmark::State& state) {
    TimeCost(state, [] {
        std::thread worker([] {});
        worker.join();
    });
}
BENCHMARK(BM_ThreadStartJoin)->Unit(benchmark::kMicrosecond);

// 16 KiB made durable, as a small transaction's journal frames: appended to a file that
// grows (the journal after it was emptied) or written over blocks it has already.
void SyncedWrites(benchmark::State& state, bool append) {
    char path[] = "/var/tmp/machine-costs-XXXXXX";
    const int fd = mkstemp(path);
    Require(fd >= 0, "temporary file");
    unlink(path);
    const std::string block(16384, '\x5a');
    off_t end = 0;
    TimeCost(state, [&] {
        const off_t at = append ? end : 0;
        Require(pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size()), "write");
        Require(fdatasync(fd) == 0, "sync");
        end += static_cast<off_t>(block.size());
        if (end >= 64L << 20) {
            Require(ftruncate(fd, 0) == 0, "truncate");
            end = 0;
        }
    });
    close(fd);
}
void BM_AppendAndSync(benchmark::State& state) { SyncedWrites(state, true); }
BENCHMARK(BM_AppendAndSync)->Unit(benchmark::kMicrosecond);
void BM_OverwriteAndSync(benchmark::State& state) { SyncedWrites(state, false); }
BENCHMARK(BM_OverwriteAndSync)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
