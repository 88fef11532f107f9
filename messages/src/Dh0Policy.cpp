#include "messages/Dh0Policy.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "AgentContainer.h"
#include "hvl_logging/HVLLogging.h"

namespace oska::session_handler {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

constexpr std::int64_t kNanosPerSecond = 1000000000;

std::string Seconds(std::chrono::nanoseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

Dh0Refusal Refusal(Dh0RefusalReason reason, TimeStamp at, std::string detail) {
    return Dh0Refusal{reason, at, std::move(detail)};
}

}  // namespace

Dh0Policy::Dh0Policy(std::shared_ptr<SessionCryptoIf> sessionCrypto, std::shared_ptr<kapsa_codec::KapsaCodecIf> codec)
    : sessionCrypto_(std::move(sessionCrypto)), codec_(std::move(codec)) {}

std::optional<Dh0Refusal> Dh0Policy::Handle(const std::vector<unsigned char>& message, TimeStamp authenticTime,
                                            std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness) {
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory: ") << "HandleDH0Message"
                                                         << ": authenticTime=" << authenticTime.ToUnixTime());
    TimeStamp containerTime;
    if (auto refusal = Judge(message, authenticTime, jitter, freshness, containerTime)) {
        Keep(*refusal);
        return refusal;
    }
    const OskaReturnCodes wiped = sessionCrypto_->ClearSecureStorage(containerTime.SinceEpoch());
    if (wiped != OskaReturnCodes::eOk) {
        HVLLogging::LogError(HVLLogEntry("MessageFactory::HandleDH0Message: wiping the trust store failed with error ")
                             << static_cast<unsigned>(wiped));
        // The wipe is what the DH0 asks for: without it the DH0 does not count, so the same
        // DH0 is accepted once the store can be wiped. (A wipe whose journal could not be
        // emptied has removed the items already, so the text does not claim that nothing
        // changed.)
        auto refusal = Refusal(Dh0RefusalReason::kWipeFailed, authenticTime,
                               "the trust store could not be cleared, error " +
                                   std::to_string(static_cast<unsigned>(wiped)) + "; the DH0 does not count");
        Keep(refusal);
        return refusal;
    }
    lastAccepted_ = containerTime;
    return std::nullopt;
}

std::optional<Dh0Refusal> Dh0Policy::Judge(const std::vector<unsigned char>& message, TimeStamp authenticTime,
                                           std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness,
                                           TimeStamp& containerTime) const {
    const kapsa_codec::KapsaCodecIf::DecodeResult decoded = DecodeAgentContainer(*codec_, message, authenticTime);
    if (decoded.status != 0) {
        HVLLogging::LogDebug("MessageFactory::HandleDH0Message: KAPSA container validation failed");
        // Status 1: nothing to check against (no authentic time, store or root certificate);
        // the others: the container itself was not accepted.
        return decoded.status == 1
                   ? Refusal(Dh0RefusalReason::kUncheckable, authenticTime,
                             "no authentic time, certificate store or root certificate to check the signature")
                   : Refusal(Dh0RefusalReason::kNotGenuine, authenticTime,
                             "the signed container was not accepted, status " + std::to_string(decoded.status));
    }

    // A container time beyond what nanoseconds in 64 bits can hold lies centuries away:
    // refuse it as too new or too old instead of letting the product overflow.
    const std::int64_t seconds = decoded.header.timestamp;
    HVLLogging::LogDebug(HVLLogEntry("HandleDH0Message") << ": KAPSA container timestamp=" << seconds);
    const std::string containerText = "container time " + std::to_string(seconds) + " s since the epoch";
    if (seconds > std::numeric_limits<std::int64_t>::max() / kNanosPerSecond) {
        HVLLogging::LogDebug("MessageFactory::HandleDH0Message: DH0 message is too new");
        return Refusal(Dh0RefusalReason::kTooNew, authenticTime, containerText);
    }
    // Before the epoch: no genuine DH0 is that old, and such a time could not be told
    // apart from "no DH0 accepted yet", which would let every copy of it through.
    if (seconds < 0) {
        HVLLogging::LogDebug("MessageFactory::HandleDH0Message: DH0 message is too old");
        return Refusal(Dh0RefusalReason::kTooOld, authenticTime, containerText);
    }
    containerTime = TimeStamp(std::chrono::nanoseconds(seconds * kNanosPerSecond));
    const std::string times =
        "container time " + containerTime.ToDateTime() + ", authentic time " + authenticTime.ToDateTime();

    if (containerTime >= authenticTime + jitter) {
        HVLLogging::LogDebug("MessageFactory::HandleDH0Message: DH0 message is too new");
        return Refusal(Dh0RefusalReason::kTooNew, authenticTime, times + ", jitter " + Seconds(jitter));
    }
    if (authenticTime >= containerTime + freshness) {
        HVLLogging::LogDebug("MessageFactory::HandleDH0Message: DH0 message is too old");
        return Refusal(Dh0RefusalReason::kTooOld, authenticTime, times + ", freshness " + Seconds(freshness));
    }
    // Replays can only be judged against an accepted DH0; before the first one there is
    // nothing to compare with. A negative freshness narrows the window above but never
    // lets a copy of the accepted DH0 through.
    const TimeStamp lastAccepted = LastAcceptedTime();
    const std::chrono::nanoseconds replayGuard = std::max(freshness, std::chrono::nanoseconds(0));
    if (lastAccepted.IsValid() && containerTime <= lastAccepted + replayGuard) {
        HVLLogging::LogDebug(
            "MessageFactory::HandleDH0Message: arrived DH0 timestamp is younger than existing DH0 timestamp plus "
            "DH0_Freshness_Timeframe");
        return Refusal(Dh0RefusalReason::kReplay, authenticTime,
                       "container time " + containerTime.ToDateTime() + ", last accepted DH0 " +
                           lastAccepted.ToDateTime() + ", freshness " + Seconds(replayGuard));
    }
    return std::nullopt;
}

// The later of the one accepted here and the one kept in the trust store, so that a restart
// does not reopen the window for a DH0 that was accepted before it.
TimeStamp Dh0Policy::LastAcceptedTime() const {
    std::chrono::nanoseconds stored{};
    if (sessionCrypto_->LoadLastDh0Time(stored) == OskaReturnCodes::eOk && !(TimeStamp(stored) <= lastAccepted_)) {
        return TimeStamp(stored);
    }
    return lastAccepted_;
}

void Dh0Policy::Keep(const Dh0Refusal& refusal) {
    // Without authentic time there is no "when" worth keeping (callers pass valid times).
    if (!refusal.at.IsValid()) {
        return;
    }
    if (lastKept_ && lastKept_->reason == refusal.reason && refusal.at >= lastKept_->at &&
        !(refusal.at >= lastKept_->at + kRepeatKeepInterval)) {
        return;
    }
    const Dh0RefusalRecord record = EncodeDh0Refusal(refusal.reason, refusal.at);
    const OskaReturnCodes kept = sessionCrypto_->StoreLastDh0Refusal(record);
    if (kept != OskaReturnCodes::eOk) {
        HVLLogging::LogWarning(HVLLogEntry("MessageFactory::HandleDH0Message: the refusal could not be kept in the "
                                           "trust store, error ")
                               << static_cast<unsigned>(kept));
        return;
    }
    lastKept_ = refusal;
}

}  // namespace oska::session_handler
