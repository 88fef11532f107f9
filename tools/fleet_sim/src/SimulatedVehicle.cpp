/*
 * Runs one vehicle's service process inside the fleet's scheduler: Start builds a fresh dispatcher
 * and session handler, DeliverDue feeds them what is due at the current simulated time, and
 * NextDue tells when to come back. Two sources of work exist, the dispatcher's queue and a single
 * alarm deadline that the boot alarm writes and DeliverDue consumes. Stop discards the process but
 * keeps the trust store, the link counters and the seed state, so a later Start resumes with the
 * same secrets.
 */
#include "SimulatedVehicle.h"

#include <poll.h>

#include <stdexcept>
#include <utility>

#include "oska_ports/OskaEvents.h"

namespace oska::fleet_sim {

namespace {

// Counts passes of the outer loop in DeliverDue, not single events: one pass handles the alarm and
// then drains the queue.
constexpr int kMaxRoundsPerInstant = 100000;
// Apart far enough that no two starts of a vehicle share a sequence (the golden ratio's bits).
constexpr std::uint64_t kRestartSeedStep = 0x9e3779b97f4a7c15ULL;

}  // namespace

// The production expiry timers on the fleet's clock (the boot clock of every vehicle),
// each with the vehicle's simulated boot alarm; remembers the timer the alarm wakes.
class SimulatedVehicle::ExpiryTimers : public session_handler::OskaSessionExpiryTimerFactoryIf {
public:
    // Runs while the vehicle is still being constructed: services_ is already bound, and of
    // alarmDeadline_ only the address is taken. Both must outlive the timers made here.
    explicit ExpiryTimers(SimulatedVehicle& vehicle)
        : vehicle_(vehicle),
          production_(
              [clock = &vehicle.services_.clock] { return clock->SinceStart(); },
              [deadline = &vehicle.alarmDeadline_] { return std::make_unique<SimulatedBootAlarm>(*deadline); }) {}

    std::shared_ptr<session_handler::OskaSessionExpiryTimerIf> Create(
        std::shared_ptr<session_handler::OskaSessionIdProviderIf> idProvider) const override {
        auto timer = production_.Create(std::move(idProvider));
        // Held weakly, so the vehicle does not prolong the timer's life. A later Create replaces
        // it, and the alarm then wakes the newer timer.
        vehicle_.expiryTimer_ = timer;
        return timer;
    }

private:
    SimulatedVehicle& vehicle_;
    session_handler::OskaSessionExpiryTimerFactory production_;
};

SimulatedVehicle::SimulatedVehicle(FleetServices& services, std::size_t index, VehicleSettings settings,
                                   std::chrono::milliseconds latency, std::uint32_t heldMasterSession,
                                   std::uint32_t watchedMasterSession, std::uint64_t randomSeed)
    : services_(services),
      settings_(settings),
      link_{index, latency, 0, 0},
      store_(std::make_shared<SimulatedTrustStore>(services.clock, watchedMasterSession)),
      communicators_(std::make_shared<SimulatedCommunicatorFactory>(services.network, link_)),
      expiryTimers_(std::make_unique<ExpiryTimers>(*this)),
      randomSeed_(randomSeed) {
    // The result can be ignored because the simulated store returns eOk for every confirmation.
    static_cast<void>(store_->MarkSecretAsConfirmed(heldMasterSession));
}

// Ends the machines while the store, link and alarm deadline they refer to still exist.
SimulatedVehicle::~SimulatedVehicle() { Stop(); }

void SimulatedVehicle::Start() {
    // The process's own loop, on the fleet's one clock; no other thread reaches it.
    dispatcher_ =
        std::make_shared<fsm::EventDispatcher>("vehicle", false, [clock = &services_.clock] { return clock->now; });
    // The message factory ignores the crypto it is offered and uses store_, so that a confirmed
    // DH2 shows up in TrustStore(). The first start seeds with randomSeed_ itself and the second
    // with one step more; the unsigned sum may wrap.
    session_handler::OskaSessionHandlerFsm::ComponentMakers makers{
        [this](const std::shared_ptr<session_handler::SessionCryptoIf>&) {
            return std::make_shared<SimulatedMessageFactory>(store_);
        },
        [this] { return communicators_; },
        nullptr,
        std::make_shared<session_handler::SeededRandomSource>(randomSeed_ + kRestartSeedStep * starts_++),
    };
    handler_ = std::make_shared<session_handler::OskaSessionHandlerFsm>(
        services_.lifecycle, store_, services_.authenticTime, services_.keyAgreements, services_.backEndInitiatedDhs,
        *expiryTimers_, settings_.authenticTimeJitter, settings_.dh0FreshnessTimeframe, std::move(makers),
        settings_.timing);
    handler_->Start(dispatcher_);
}

void SimulatedVehicle::Stop() {
    if (!handler_) return;
    // Stopped before the dispatcher goes, since a terminating communicator still clears its events
    // there. Clearing the alarm as well leaves NextDue empty.
    handler_->StopFsm();
    handler_.reset();
    alarmDeadline_.reset();
    dispatcher_.reset();  // with it every event still pending
}

void SimulatedVehicle::DeliverDue() {
    if (!dispatcher_) return;
    for (int round = 0; round < kMaxRoundsPerInstant; ++round) {
        bool delivered = false;
        if (alarmDeadline_ && *alarmDeadline_ <= services_.clock.SinceStart()) {
            // Cleared before the timer runs, because its handler may arm the same deadline again
            // and that new value must survive. If the timer is gone, the alarm simply lapses.
            alarmDeadline_.reset();
            if (const auto timer = expiryTimer_.lock()) {
                ++delivered_;
                const bool exit =
                    dispatcher_->Invoke(*timer, session_handler::SessionExpiryTimerEvents::eBootAlarm, POLLIN, nullptr);
                dispatcher_->currentEventData.reset();
                delivered = true;
                if (exit) return;
            }
        }
        std::shared_ptr<fsm::Fsm> fsm;
        int eventId = 0;
        int eventInfo = 0;
        std::unique_ptr<fsm::FsmEventData> data;
        while (dispatcher_->PopNextEvent(fsm, eventId, eventInfo, data)) {
            ++delivered_;
            const bool exit = dispatcher_->Invoke(*fsm, eventId, eventInfo, std::move(data));
            dispatcher_->currentEventData.reset();
            // Releases the machine before the next pop, so that this loop does not keep a finished
            // one alive.
            fsm.reset();
            delivered = true;
            if (exit) return;
        }
        // A pass that delivered something is followed by another, since an event may have armed an
        // alarm that is already due.
        if (!delivered) return;
    }
    throw std::logic_error("fleet simulation: a vehicle's machines never become idle");
}

std::optional<SimulatedVehicle::TimePoint> SimulatedVehicle::NextDue() const {
    std::optional<TimePoint> due;
    if (alarmDeadline_) due = TimePoint(*alarmDeadline_);
    if (dispatcher_) {
        const int timeout = dispatcher_->NextTimeoutMillisec();
        if (timeout >= 0) {
            // The timeout counts from now, while the alarm is an absolute time: at 5000 ms, a
            // timeout of 120 ms and an alarm at 5300 ms give 5120 ms. A negative timeout adds
            // nothing.
            const TimePoint queued = services_.clock.now + std::chrono::milliseconds(timeout);
            if (!due || queued < *due) due = queued;
        }
    }
    return due;
}

}  // namespace oska::fleet_sim
