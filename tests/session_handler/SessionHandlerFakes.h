/*
 * Replaces the session handler's collaborators with objects that record what they are asked and
 * act only as the test tells them. The factories build the children, copy the test's settings into
 * them and keep them, so a test can reach a child after the handler has created it. Starting a
 * child leads through DoStart, which attaches it to the dispatcher and its parent; from then on
 * the test drives it by raising reports to that parent. Settings such as nextStartSucceeds and
 * afterStart therefore have to be in place before the handler creates the child.
 */
#pragma once

// Doubles of what only the session handler core uses: its children, secure storage and
// lifecycle adapter. The doubles shared with the key agreement tests are in oska_test/.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/OskaBackEndInitiatedDhFactoryIf.h"
#include "oska_ports/OskaBackEndInitiatedDhIf.h"
#include "oska_ports/OskaKeyAgreementFactoryIf.h"
#include "oska_ports/OskaKeyAgreementIf.h"
#include "oska_ports/OskaSessionExpiryTimerFactoryIf.h"
#include "oska_ports/OskaSessionExpiryTimerIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/ProcessLifecycleAdapterFactoryIf.h"
#include "oska_ports/ProcessLifecycleAdapterIf.h"
#include "oska_ports/PubSubCommunicatorFactoryIf.h"
#include "oska_ports/SessionCryptoIf.h"

namespace oska_test {

// Secure storage reduced to which master sessions have a confirmed secret, and a record
// of every clean-up asked for.
class FakeSessionCrypto : public oska::session_handler::SessionCryptoIf {
public:
    using Codes = oska::session_handler::OskaReturnCodes;

    // There is no key material behind this fake, so it hands out no secret object, and
    // CreateMacTag and StoreAlgorithms report failure.
    std::shared_ptr<oska::session_handler::SharedSessionSecretIf> InitializeSharedSecret(unsigned int) override {
        return nullptr;
    }
    // Only the presence of the id counts, not the bool stored with it: an entry set to false still
    // answers eOk.
    Codes SharedSecretExists(unsigned int masterSessionId) override {
        existsAsked.push_back(masterSessionId);
        return confirmed.count(masterSessionId) != 0 ? Codes::eOk : Codes::eSecretNotFound;
    }
    // Finds the highest confirmed id that is not above the requested one by walking the map from
    // its end. With 3, 5 and 8 confirmed, a request for 6 skips 8 and yields 5; a request for 2
    // finds nothing and leaves primary unchanged.
    Codes FindPrimaryMasterSession(unsigned int masterSessionId, unsigned int& primary) override {
        primaryAsked.push_back(masterSessionId);
        for (auto it = confirmed.rbegin(); it != confirmed.rend(); ++it) {
            if (it->first <= masterSessionId) {
                primary = it->first;
                return Codes::eOk;
            }
        }
        return Codes::eNoSecretAvailable;
    }
    Codes CreateMacTag(DhMessageType, unsigned int, const std::string&, std::vector<unsigned char>&) override {
        return Codes::eFailure;
    }
    Codes StoreAlgorithms(unsigned int, oska::common::AuthenticationAlgorithm,
                          oska::common::AuthenticationAndCipheringAlgorithm) override {
        return Codes::eFailure;
    }
    // Confirming the same id again changes nothing.
    Codes MarkSecretAsConfirmed(unsigned int masterSessionId) override {
        confirmed[masterSessionId] = true;
        return Codes::eOk;
    }
    // Ignores the duration and forgets the confirmed secrets, but keeps the records of earlier
    // calls, so a test can still check them afterwards.
    Codes ClearSecureStorage(std::chrono::nanoseconds) override {
        confirmed.clear();
        return Codes::eOk;
    }
    // Records the request without deleting anything: confirmed still holds the old master sessions
    // afterwards. A double that must really drop them has to override this.
    void RemoveObsoleteKeys(unsigned int currentMsid) override { obsoleteKeys.push_back(currentMsid); }
    void RemoveObsoleteSessionKeys(unsigned int currentMsid, unsigned int currentSid) override {
        obsoleteSessionKeys.emplace_back(currentMsid, currentSid);
    }

    // Has to stay an ordered map, since FindPrimaryMasterSession relies on reverse iteration
    // meeting the highest id first.
    std::map<unsigned int, bool> confirmed;
    // This and the following lists keep the arguments in call order, repeated ones included.
    std::vector<unsigned int> existsAsked;
    std::vector<unsigned int> primaryAsked;
    std::vector<unsigned int> obsoleteKeys;
    std::vector<std::pair<unsigned int, unsigned int>> obsoleteSessionKeys;
};

// A child machine whose start result and report the test decides.
template <typename Interface>
class FakeChild : public Interface {
public:
    FakeChild() : Interface("FakeChild") {}

    // Only counts; the child does not stop or report by itself here.
    void OnTerminate() override { ++terminations; }

    // Reports once to the parent and stops itself, like every real child.
    void Report(int info) {
        // The explicit this-> is required because these members come from a base class that
        // depends on the template parameter. The target and event id are those DoStart handed to
        // SetupFsm, so a report needs a successful start first.
        this->RaiseEvent(this->target_, this->targetEventId_, info, nullptr);
        this->StopFsm();
    }
    // Reads the dispatcher that SetupFsm attaches, so a child whose start was refused counts as
    // not running.
    bool Running() const { return this->GetDispatcher() != nullptr; }

    int terminations = 0;
    // Stays -1 until a start is attempted, even one that is refused.
    int reportId = -1;
    // Runs once the child is set up, e.g. to queue its report at once.
    std::function<void(FakeChild&)> afterStart;
    std::weak_ptr<fsm::Fsm> parent;  // weak: the fake must not keep its parent alive

protected:
    // Common start path of the fake children. The report id and parent are stored before the
    // success check, so a test can inspect them after a refused start too.
    bool DoStart(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parentIn, int reportIdIn,
                 bool succeed) {
        reportId = reportIdIn;
        // Must come before SetupFsm below, which takes parentIn by move and may leave it empty.
        parent = parentIn;
        if (!succeed) {
            return false;  // never set up: stopped already
        }
        this->SetupFsm(dispatcher, std::move(parentIn), reportIdIn);
        this->SetFsmState(&FakeChild::FsmStateRunning, "FsmStateRunning");
        // Runs inside the parent's call to start the child, before the parent sees the result. A
        // hook that calls Report here queues the report and stops the child, and the start still
        // returns true.
        if (afterStart) {
            afterStart(*this);
        }
        return true;
    }

private:
    // Does nothing with the child's own events, so it changes only when the test calls it.
    void FsmStateRunning(int, int) {}
};

class FakeKeyAgreement : public FakeChild<oska::session_handler::OskaKeyAgreementIf> {
public:
    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parentIn, int reportIdIn,
               std::uint32_t masterSessionIdIn, std::uint32_t primaryIn) override {
        // Stored before DoStart so that an afterStart hook can already read both ids; they are
        // also kept when the start is refused.
        masterSessionId = masterSessionIdIn;
        primaryMasterSessionId = primaryIn;
        return DoStart(std::move(dispatcher), std::move(parentIn), reportIdIn, startSucceeds);
    }
    // Set by the factory on creation; a later change on the child counts only until Start reads
    // it.
    bool startSucceeds = true;
    std::uint32_t masterSessionId = 0;
    std::uint32_t primaryMasterSessionId = 0;
};

class FakeBackEndInitiatedDh : public FakeChild<oska::session_handler::OskaBackEndInitiatedDhIf> {
public:
    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parentIn,
               int reportIdIn) override {
        return DoStart(std::move(dispatcher), std::move(parentIn), reportIdIn, startSucceeds);
    }
    // Answers the flag the test sets, independent of whether the child was started or is running.
    bool HasListened() const override { return listened; }
    bool startSucceeds = true;
    bool listened = false;  // the DH0 subscription stood
};

class FakeExpiryTimer : public FakeChild<oska::session_handler::OskaSessionExpiryTimerIf> {
public:
    // The interface returns no result, so the start is fixed to succeed.
    void StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parentIn,
                  int reportIdIn) override {
        (void)DoStart(std::move(dispatcher), std::move(parentIn), reportIdIn, true);
    }
    // Expiry reports do not stop the timer.
    void Expire(int info) { RaiseEvent(target_, targetEventId_, info, nullptr); }
};

// Builds the children the session handler asks for and keeps them for inspection. The
// next child's start result is `nextStartSucceeds`.
class FakeKeyAgreementFactory : public oska::session_handler::OskaKeyAgreementFactoryIf {
public:
    // The interface makes Create const, hence the mutable records. Each call appends one entry to
    // every list, so the same index in created, cryptos and the others belongs to one child.
    std::shared_ptr<oska::session_handler::OskaKeyAgreementIf> Create(
        std::shared_ptr<oska::session_handler::SessionCryptoIf> sessionCrypto,
        std::shared_ptr<oska::session_handler::OskaSessionIdProviderIf> idProvider,
        std::shared_ptr<oska::session_handler::PubSubCommunicatorFactoryIf> pubSubFactory,
        std::shared_ptr<oska::session_handler::MessageFactoryIf> messageFactory) const override {
        auto child = std::make_shared<FakeKeyAgreement>();
        // The setting is not used up by one child: it applies to each later one until the test
        // changes it.
        child->startSucceeds = nextStartSucceeds;
        // Copied, so replacing the factory's hook later affects only children created after that.
        child->afterStart = afterStart;
        // Shared ownership keeps the child available for inspection after the handler has let go
        // of it.
        created.push_back(child);
        cryptos.push_back(std::move(sessionCrypto));
        idProviders.push_back(std::move(idProvider));
        pubSubFactories.push_back(std::move(pubSubFactory));
        messageFactories.push_back(std::move(messageFactory));
        return child;
    }
    // Null until the first child has been created.
    std::shared_ptr<FakeKeyAgreement> Last() const { return created.empty() ? nullptr : created.back(); }

    bool nextStartSucceeds = true;
    std::function<void(FakeChild<oska::session_handler::OskaKeyAgreementIf>&)> afterStart;
    mutable std::vector<std::shared_ptr<FakeKeyAgreement>> created;
    mutable std::vector<std::shared_ptr<oska::session_handler::SessionCryptoIf>> cryptos;
    mutable std::vector<std::shared_ptr<oska::session_handler::OskaSessionIdProviderIf>> idProviders;
    mutable std::vector<std::shared_ptr<oska::session_handler::PubSubCommunicatorFactoryIf>> pubSubFactories;
    mutable std::vector<std::shared_ptr<oska::session_handler::MessageFactoryIf>> messageFactories;
};

class FakeBackEndInitiatedDhFactory : public oska::session_handler::OskaBackEndInitiatedDhFactoryIf {
public:
    // Records by index as the key agreement factory does, except for the two durations, of which
    // only the latest pair is kept.
    std::shared_ptr<oska::session_handler::OskaBackEndInitiatedDhIf> Create(
        std::shared_ptr<oska::session_handler::OskaSessionIdProviderIf> idProvider,
        std::shared_ptr<oska::session_handler::PubSubCommunicatorFactoryIf> pubSubFactory,
        std::shared_ptr<oska::session_handler::MessageFactoryIf> messageFactory, std::chrono::nanoseconds jitterIn,
        std::chrono::nanoseconds freshnessIn) const override {
        auto child = std::make_shared<FakeBackEndInitiatedDh>();
        child->startSucceeds = nextStartSucceeds;
        child->afterStart = afterStart;
        created.push_back(child);
        idProviders.push_back(std::move(idProvider));
        pubSubFactories.push_back(std::move(pubSubFactory));
        messageFactories.push_back(std::move(messageFactory));
        jitter = jitterIn;
        freshness = freshnessIn;
        return child;
    }
    std::shared_ptr<FakeBackEndInitiatedDh> Last() const { return created.empty() ? nullptr : created.back(); }

    bool nextStartSucceeds = true;
    std::function<void(FakeChild<oska::session_handler::OskaBackEndInitiatedDhIf>&)> afterStart;
    mutable std::vector<std::shared_ptr<FakeBackEndInitiatedDh>> created;
    mutable std::vector<std::shared_ptr<oska::session_handler::OskaSessionIdProviderIf>> idProviders;
    mutable std::vector<std::shared_ptr<oska::session_handler::PubSubCommunicatorFactoryIf>> pubSubFactories;
    mutable std::vector<std::shared_ptr<oska::session_handler::MessageFactoryIf>> messageFactories;
    mutable std::chrono::nanoseconds jitter{0};
    mutable std::chrono::nanoseconds freshness{0};
};

// Keeps just the newest timer and provider: a second Create replaces both. The timer pointer is
// null until the first Create, so a test may use it only after that.
class FakeExpiryTimerFactory : public oska::session_handler::OskaSessionExpiryTimerFactoryIf {
public:
    std::shared_ptr<oska::session_handler::OskaSessionExpiryTimerIf> Create(
        std::shared_ptr<oska::session_handler::OskaSessionIdProviderIf> provider) const override {
        idProvider = std::move(provider);
        timer = std::make_shared<FakeExpiryTimer>();
        return timer;
    }
    mutable std::shared_ptr<oska::session_handler::OskaSessionIdProviderIf> idProvider;
    mutable std::shared_ptr<FakeExpiryTimer> timer;
};

// Starts no thread and handles no signal; a test plays the platform by calling the stored callback
// directly.
class FakeLifecycleAdapter : public process_lifecycle_adapter::ProcessLifecycleAdapterIf {
public:
    int Initialize(const std::string& nameIn,
                   process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf* cb) override {
        name = nameIn;
        callback = cb;
        ++initializations;
        return 0;
    }
    // Forwards to the other overload, dropping the state callback, so that initializations counts
    // both ways of initialising.
    int Initialize(const std::string& nameIn, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf* cb,
                   process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {
        return Initialize(nameIn, cb);
    }
    // Leaves the name, the callback and the initialization count untouched.
    int NotifyInit(const std::string&, process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {
        return 0;
    }
    void Configure(const ConfigParams&) override {}
    void StateChanged(process_lifecycle_adapter::ProcessState, unsigned int) override {}
    void StateChanged(bool) override {}

    std::string name;
    // Not owned: valid only as long as the object passed to Initialize lives.
    process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf* callback = nullptr;
    int initializations = 0;
};

class FakeLifecycleAdapterFactory : public oska::session_handler::ProcessLifecycleAdapterFactoryIf {
public:
    // Each call counts and replaces the adapter, so creations above 1 means that earlier adapters
    // can no longer be reached from here.
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> Create() const override {
        ++creations;
        adapter = std::make_shared<FakeLifecycleAdapter>();
        return adapter;
    }
    mutable int creations = 0;
    mutable std::shared_ptr<FakeLifecycleAdapter> adapter;
};

}  // namespace oska_test
