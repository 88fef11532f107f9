#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oska_ports/Dh0Refusal.h"
#include "oska_ports/OskaReturnCodes.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// Turns the steps of a key agreement into bytes and back: builds and signs DH1, validates
// DH2 into a confirmed shared master secret, builds DH3, and decides on the backend's DH0
// trigger. Holds no locks: main event-loop thread only. No operation throws on bad input.
class MessageFactoryIf {
public:
    virtual ~MessageFactoryIf() = default;

    // eOk when the DH0 container is genuine (its certificates judged at `authenticTime`), its
    // time lies before `authenticTime` + `jitter`, is younger than `freshness` and more than
    // `freshness` after the last accepted DH0 (kept in the trust store across restarts), and
    // the trust store has been wiped. eFailure otherwise, also when the wipe failed; the last
    // DH0 time moves only on eOk, and LastDh0Refusal() says why.
    virtual OskaReturnCodes HandleDH0Message(std::vector<unsigned char> message, TimeStamp authenticTime,
                                             std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness) = 0;

    // Why the most recent HandleDH0Message refused its DH0; empty after an accepted one.
    virtual std::optional<Dh0Refusal> LastDh0Refusal() const { return std::nullopt; }

    // The signed DH1 container for the new master session (`primaryMasterSessionId` 0 when
    // there is no earlier confirmed one), or an empty vector on any failure. Starts a new
    // agreement: any DH1 built before is forgotten.
    [[nodiscard]] virtual std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId,
                                                                      unsigned int primaryMasterSessionId,
                                                                      TimeStamp timestamp,
                                                                      const std::string& brokerHostname) = 0;

    // eOk when the DH2 answers the most recent DH1 and its key-confirmation tag matches: the
    // new shared master secret is then stored with its algorithms and confirmed. The signer's
    // certificates are judged at `authenticTime` (an invalid time refuses the message).
    // eInvalidMessage for a rejected message or tag; otherwise the code of the failing step.
    virtual OskaReturnCodes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
                                             const std::string& brokerHostname, TimeStamp authenticTime) = 0;

    // True while the one-time key pair of the most recent DH1 is unused, that is while a DH2
    // can still complete the agreement. Once a DH2 has used it (whatever the outcome of the
    // tag check) it is gone, and waiting for another DH2 is pointless.
    virtual bool IsAwaitingDH2() const { return true; }

    // Ends the agreement of the most recent DH1 without a DH2 (failure, time-out, stop):
    // its unused one-time key pair and whatever else its master session holds are removed.
    // Does nothing once a DH2 has used the key pair.
    virtual void AbandonAgreement() {}

    // The serialized DH3 message (not in a container), or an empty vector.
    [[nodiscard]] virtual std::vector<unsigned char> CreateDH3Message(unsigned int masterSessionId,
                                                                      const std::string& brokerHostname) const = 0;
};

}  // namespace oska::session_handler
