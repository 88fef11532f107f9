/*
 * Renders one finished report as text for people or as JSON for scripts. Both forms derive the
 * current session and master session from the report's time through the same helpers, so they
 * agree on ids, ends and remaining seconds. The id of the current master session is then handed to
 * the function that writes one master session, which marks the matching entry. Nothing is loaded
 * here and no state is kept between calls; what is said about the store comes from the summary in
 * the report.
 */
#include "SessionInfoReport.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdio>
#include <sstream>

#include "oska/Version.h"

namespace oska::session_info {
namespace {

using oska::session_handler::Dh0RefusalName;
using oska::session_handler::Dh0RefusalText;
using oska::session_handler::TimeStamp;

constexpr std::int64_t kNanosPerSecond = 1000000000LL;

// A running session or master session as seen from one moment. Both functions below compute end as
// that moment plus remaining, so the two fields fit together.
struct Period {
    std::uint32_t id;
    std::chrono::nanoseconds remaining;
    TimeStamp end;
};

// Adds the remaining time to the moment asked about instead of working from the id, so this code
// needs to know no session length.
Period CurrentSession(const TimeStamp& time) {
    const auto remaining = time.GetTimeToNextSession();
    return {time.GetSessionId(), remaining, time + remaining};
}

Period CurrentMasterSession(const TimeStamp& time) {
    const auto remaining = time.GetTimeToNextMasterSession();
    return {time.GetMasterSessionId(), remaining, time + remaining};
}

// Whole seconds; a fraction left by the system clock counts as a second still to come.
std::int64_t RemainingSeconds(std::chrono::nanoseconds remaining) {
    // Rounds up: 1500000000 ns gives 2, 1000000000 ns gives 1 and 0 gives 0. This holds for counts
    // from zero up, since integer division truncates toward zero.
    return (remaining.count() + kNanosPerSecond - 1) / kNanosPerSecond;
}

// Splits seconds into days and a time of day: 93784 becomes 1d 02:03:04. The days are not wrapped,
// the smaller units are.
std::string Readable(std::int64_t seconds) {
    char text[64];
    // The casts are needed because %lld expects long long, while std::int64_t is plain long on
    // some platforms.
    std::snprintf(text, sizeof(text), "%lldd %02lld:%02lld:%02lld", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::string TimeSource(const SessionInfoReport& report) { return report.timeFromClock ? "system clock" : "--at"; }

// The plain and the readable figure come from one rounded value, so they cannot differ by a
// second; the end is printed from the unrounded period.
void WritePeriod(std::ostream& out, const char* what, const Period& period) {
    const auto seconds = RemainingSeconds(period.remaining);
    out << what << period.id << ", ends in " << seconds << " s (" << Readable(seconds) << ") at "
        << period.end.ToDateTime() << "\n";
}

void WriteMasterSession(std::ostream& out, const MasterSessionSummary& session, std::uint32_t current) {
    out << "\nMaster session " << session.id << (session.id == current ? " (current)" : "") << "\n";
    // The confirmation is mentioned only for a secret that is present; otherwise the line says
    // just absent.
    out << "  shared master secret: "
        << (session.smsPresent ? (session.confirmed ? "present, confirmed" : "present, not confirmed") : "absent")
        << "\n";
    out << "  algorithms: authentication " << AlgorithmName(session.auth) << ", authentication and ciphering "
        << AlgorithmName(session.authConf) << "\n";
    out << "  record: " << RecordStateName(session.record);
    // The summary fills this text only for a record that failed to load. A record of the wrong
    // length is told by its state alone.
    if (!session.recordError.empty()) {
        out << " (" << session.recordError << ")";
    }
    out << "\n";
    out << "  key-confirmation MAC key: " << (session.macKeyPresent ? "present" : "absent") << "\n";
    // The text form leaves this line out when there is no pair, while the JSON form writes the
    // flag either way.
    if (session.oneTimeKeyPair) {
        out << "  one-time key pair: present (key agreement not finished)\n";
    }
    out << "  session keys:";
    if (session.sessionKeys.empty()) {
        out << " none";
    }
    for (const auto& key : session.sessionKeys) {
        // Written as session id and suffix, for example 17/Auth.
        out << " " << key.sessionId << "/" << key.suffix;
    }
    out << "\n";
}

// "too old (too-old) at 2026-12-18T10:00:00Z, authentic time"
std::string RefusalText(const TrustStoreSummary& summary) {
    // The error is tested first because a failed read leaves lastDh0Refusal empty too; in the
    // other order an unreadable refusal would be shown as none kept.
    if (!summary.lastDh0RefusalError.empty()) {
        return "unreadable (" + summary.lastDh0RefusalError + ")";
    }
    if (!summary.lastDh0Refusal) {
        return "none kept";
    }
    const auto& refusal = *summary.lastDh0Refusal;
    return std::string(Dh0RefusalText(refusal.reason)) + " (" + Dh0RefusalName(refusal.reason) + ") at " +
           refusal.at.ToDateTime() + ", authentic time";
}

Poco::Dynamic::Var RefusalJson(const TrustStoreSummary& summary) {
    if (!summary.lastDh0Refusal) {
        // An empty Var is written as null, so the field is there in every document. An unreadable
        // refusal gives null as well, and lastDh0RefusalError beside it tells the two cases apart.
        return {};
    }
    const auto& refusal = *summary.lastDh0Refusal;
    // The argument true keeps the keys in the order they are set; without it Poco orders them by
    // name.
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object(true);
    object->set("reason", std::string(Dh0RefusalName(refusal.reason)));
    object->set("text", std::string(Dh0RefusalText(refusal.reason)));
    object->set("unixSeconds", refusal.at.ToUnixTime());
    object->set("dateTime", refusal.at.ToDateTime());
    return object;
}

Poco::JSON::Object::Ptr PeriodJson(const Period& period) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object(true);
    object->set("id", period.id);
    object->set("secondsRemaining", RemainingSeconds(period.remaining));
    object->set("endsAt", period.end.ToDateTime());
    object->set("endsAtUnixSeconds", period.end.ToUnixTime());
    return object;
}

Poco::JSON::Object::Ptr MasterSessionJson(const MasterSessionSummary& session, std::uint32_t current) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object(true);
    object->set("id", session.id);
    object->set("current", session.id == current);
    object->set("smsPresent", session.smsPresent);
    object->set("confirmed", session.confirmed);
    object->set("authenticationAlgorithm", std::string(AlgorithmName(session.auth)));
    object->set("authenticationAndCipheringAlgorithm", std::string(AlgorithmName(session.authConf)));
    object->set("record", std::string(RecordStateName(session.record)));
    // Scripts have to treat this field as optional, since it is left out when there is no error
    // text.
    if (!session.recordError.empty()) {
        object->set("recordError", session.recordError);
    }
    object->set("macKeyPresent", session.macKeyPresent);
    object->set("oneTimeKeyPair", session.oneTimeKeyPair);
    Poco::JSON::Array::Ptr keys = new Poco::JSON::Array;
    for (const auto& key : session.sessionKeys) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object(true);
        entry->set("sessionId", key.sessionId);
        // The suffix goes out under the key kind; name carries the full item name from the store.
        entry->set("kind", key.suffix);
        entry->set("name", key.name);
        keys->add(entry);
    }
    // Set even when the array is empty, so a script can loop over it without testing for the field
    // first.
    object->set("sessionKeys", keys);
    return object;
}

}  // namespace

std::string RenderText(const SessionInfoReport& report) {
    std::ostringstream out;
    const auto session = CurrentSession(report.time);
    const auto masterSession = CurrentMasterSession(report.time);
    out << "Trust store \"" << report.storeId << "\" in " << report.stateDirectory.string() << " (read-only)\n";
    out << "Time: " << report.time.ToUnixTime() << " (" << report.time.ToDateTime() << ", " << TimeSource(report)
        << ")\n";
    WritePeriod(out, "Current session: ", session);
    WritePeriod(out, "Current master session: ", masterSession);
    out << "Last DH0 refusal: " << RefusalText(report.summary) << "\n";
    if (report.summary.masterSessions.empty()) {
        out << "\nNo master sessions stored.\n";
    }
    // The map is ordered by id, so the master sessions come out in rising order, here and in the
    // JSON form.
    for (const auto& [id, entry] : report.summary.masterSessions) {
        WriteMasterSession(out, entry, masterSession.id);
    }
    // The heading is dropped when nothing would follow it; the JSON form writes an empty array
    // instead.
    if (!report.summary.otherItems.empty()) {
        out << "\nOther items:\n";
        for (const auto& item : report.summary.otherItems) {
            out << "  " << ItemKindName(item.kind) << " " << item.name << "\n";
        }
    }
    return out.str();
}

std::string RenderJson(const SessionInfoReport& report) {
    // Kept in a variable because the id is needed again below to mark the current entry in the
    // list.
    const auto masterSession = CurrentMasterSession(report.time);
    Poco::JSON::Object root(true);
    // Scripts check this first: it grows by one whenever a field changes meaning or goes away
    // (new fields alone keep it).
    root.set("formatVersion", kJsonFormatVersion);
    root.set("toolVersion", std::string(oska::kProjectVersion));
    root.set("trustStore", report.storeId);
    root.set("stateDirectory", report.stateDirectory.string());
    Poco::JSON::Object::Ptr time = new Poco::JSON::Object(true);
    time->set("unixSeconds", report.time.ToUnixTime());
    time->set("dateTime", report.time.ToDateTime());
    time->set("source", TimeSource(report));
    root.set("time", time);
    root.set("currentSession", PeriodJson(CurrentSession(report.time)));
    root.set("currentMasterSession", PeriodJson(masterSession));
    root.set("lastDh0Refusal", RefusalJson(report.summary));
    if (!report.summary.lastDh0RefusalError.empty()) {
        root.set("lastDh0RefusalError", report.summary.lastDh0RefusalError);
    }
    Poco::JSON::Array::Ptr sessions = new Poco::JSON::Array;
    for (const auto& [id, entry] : report.summary.masterSessions) {
        sessions->add(MasterSessionJson(entry, masterSession.id));
    }
    root.set("masterSessions", sessions);
    Poco::JSON::Array::Ptr others = new Poco::JSON::Array;
    for (const auto& item : report.summary.otherItems) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object(true);
        entry->set("kind", std::string(ItemKindName(item.kind)));
        entry->set("name", item.name);
        others->add(entry);
    }
    root.set("otherItems", others);
    std::ostringstream out;
    root.stringify(out, 2);
    out << "\n";
    return out.str();
}

}  // namespace oska::session_info
