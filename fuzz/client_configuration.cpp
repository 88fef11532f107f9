// The web-service client configuration (JSON): the time service's address and watchdog.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>

#include "FuzzTarget.h"
#include "rasko_client/ConfigurationManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const oska::fuzz::InputFile file(data, size);
    rasko_client::ConfigurationManager configuration(file.Path());
    configuration.load();
    for (const char* service : {"AuthenticTime", "unknown"}) {
        try {
            (void)configuration.getServerBaseUri(service);
            (void)configuration.getServerBasePath(service);
            (void)configuration.getServerBasePathWS(service);
            (void)configuration.getSeparatorAfterResource(service);
            (void)configuration.isServiceConfigurationKnown(service);
            (void)configuration.getServiceConfiguration(service);
            // The watchdog times feed timers that count in nanoseconds: never negative, and
            // never so large that the conversion overflows.
            constexpr auto kMaxMs = std::numeric_limits<std::int64_t>::max() / 1000000;
            for (const auto time :
                 {configuration.getWatchdogPingInterval(service), configuration.getWatchdogPongTimeout(service)}) {
                if (time.count() < 0 || time.count() > kMaxMs) {
                    std::abort();
                }
            }
        } catch (const std::exception&) {
            // a value of the wrong JSON type is reported by an exception the caller handles
        }
    }
    return 0;
}
