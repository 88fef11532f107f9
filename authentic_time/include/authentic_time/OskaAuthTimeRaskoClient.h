#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authentic_time/OskaAuthTimeRaskoClientIf.h"
#include "authentictimeclient/AuthenticTimeCallbackIf.h"
#include "authentictimeclient/AuthenticTimeClientIf.h"
#include "oska_ports/BootClock.h"

namespace oska::session_handler {

// Keeps the latest authentic time from the time service. Its own thread subscribes to
// the list of times and then to the current-authentic-time element, again after every
// event (connection change, new list, stop); notifications arrive on library threads.
class OskaAuthTimeRaskoClient : public OskaAuthTimeRaskoClientIf, public authentictimeclient::AuthenticTimeCallbackIf {
public:
    // Over the real time service client, configured by this client configuration file
    // (empty: the default).
    explicit OskaAuthTimeRaskoClient(const std::string& configurationFile);
    // Over a given client and boot clock (tests).
    explicit OskaAuthTimeRaskoClient(std::unique_ptr<authentictimeclient::AuthenticTimeClientIf> client,
                                     BootClock bootClock = BootClockNow);
    ~OskaAuthTimeRaskoClient() override;
    OskaAuthTimeRaskoClient(const OskaAuthTimeRaskoClient&) = delete;
    OskaAuthTimeRaskoClient& operator=(const OskaAuthTimeRaskoClient&) = delete;

    void StartClient() override;
    void StopClient() override;
    std::int64_t GetCurrentAuthenticTime() override;
    AuthenticTimeSample GetLatestAuthenticTime() override;

    void ConnectionNotification(bool available) override;
    void AuthenticTimeNotification(std::int64_t unixDate) override;
    void TimesNotification(std::vector<zulobjects_ZUL::AuthentictimeService::Time> times) override;

    // WaitForEvent's time-out meaning "no limit".
    static constexpr int kWaitWithoutLimit = 100000;
    static constexpr int kRetryWaitMs = 1000;

private:
    void StartClientThread();
    void WaitForEvent(int timeoutMs);
    void NotifyEvent();
    void SubscribeToTimes();
    void SubscribeToAuthenticTime();
    std::string ElementId();

    std::atomic<std::int64_t> currentAuthenticTime_{-1};
    BootClock bootClock_;
    AuthenticTimeSample latest_;
    std::mutex latestMutex_;  // guards latest_: value and arrival must be read together
    std::unique_ptr<authentictimeclient::AuthenticTimeClientIf> client_;
    std::condition_variable eventSignal_;
    std::thread clientThread_;
    std::string authenticTimeElementId_;
    std::atomic<bool> running_{true};
    std::atomic<bool> connected_{false};
    std::uint16_t pendingEvents_ = 0;
    std::mutex mutex_;  // guards pendingEvents_ and authenticTimeElementId_
};

}  // namespace oska::session_handler
