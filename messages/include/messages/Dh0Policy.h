#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "messages/KapsaCodecIf.h"
#include "oska_ports/Dh0Refusal.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// Decides on the backend's DH0 trigger and carries it out. A DH0 is accepted when its
// container is genuine (the signer's certificates judged at authentic time), its time lies
// before authentic time + jitter, is younger than the freshness timeframe, and lies more than
// the freshness timeframe after the last accepted DH0 (kept in the trust store across
// restarts); then the trust store is wiped. A refusal changes nothing in the store but the
// record of the last refusal, which oska-session-info shows. Main event-loop thread only.
class Dh0Policy {
public:
    // Repeats of one reason within this much authentic time of the refusal last kept are not
    // written again, so that a stream of bad DH0s costs one disk sync per interval.
    static constexpr std::chrono::seconds kRepeatKeepInterval{10};

    Dh0Policy(std::shared_ptr<SessionCryptoIf> sessionCrypto, std::shared_ptr<kapsa_codec::KapsaCodecIf> codec);

    // Empty when the DH0 was accepted and the trust store wiped; otherwise why it was refused.
    std::optional<Dh0Refusal> Handle(const std::vector<unsigned char>& message, TimeStamp authenticTime,
                                     std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness);

private:
    // The refusal, if any, of a DH0 before the wipe; changes nothing.
    std::optional<Dh0Refusal> Judge(const std::vector<unsigned char>& message, TimeStamp authenticTime,
                                    std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness,
                                    TimeStamp& containerTime) const;
    TimeStamp LastAcceptedTime() const;
    void Keep(const Dh0Refusal& refusal);

    std::shared_ptr<SessionCryptoIf> sessionCrypto_;
    std::shared_ptr<kapsa_codec::KapsaCodecIf> codec_;
    TimeStamp lastAccepted_;
    std::optional<Dh0Refusal> lastKept_;
};

}  // namespace oska::session_handler
