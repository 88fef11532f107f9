/* Preloaded into the fleet bench's services (LD_PRELOAD): their system clock runs
 * OSKA_BENCH_CLOCK_SHIFT_S seconds ahead of the machine's, as far ahead as the time
 * simulator's --offset puts authentic time. The service takes authentic time only while it
 * lies within an hour of the system clock, so a master-session boundary days away can be
 * brought near only by moving both. Only the realtime clock moves; the monotonic and boot
 * clocks, which the service's timers run on, stay as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static long long shift_s;
static clock_gettime_fn real_clock_gettime;

__attribute__((constructor)) static void load_shift(void) {
    const char* text = getenv("OSKA_BENCH_CLOCK_SHIFT_S");
    shift_s = text ? strtoll(text, NULL, 10) : 0;
    void* found = dlsym(RTLD_NEXT, "clock_gettime");
    memcpy(&real_clock_gettime, &found, sizeof found); /* POSIX: dlsym's result is callable */
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    if (!real_clock_gettime) load_shift();
    const int result = real_clock_gettime(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += shift_s;
    return result;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    (void)zone;
    struct timespec realtime;
    const int result = clock_gettime(CLOCK_REALTIME, &realtime);
    if (result == 0) {
        now->tv_sec = realtime.tv_sec;
        now->tv_usec = realtime.tv_nsec / 1000;
    }
    return result;
}

time_t time(time_t* out) {
    struct timespec realtime;
    clock_gettime(CLOCK_REALTIME, &realtime);
    if (out) *out = realtime.tv_sec;
    return realtime.tv_sec;
}
