#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "TrustStoreSummary.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_info {

// Everything one run shows.
struct SessionInfoReport {
    std::string storeId;
    std::filesystem::path stateDirectory;
    oska::session_handler::TimeStamp time;  // valid
    bool timeFromClock = false;             // the system clock rather than --at
    TrustStoreSummary summary;
};

// Version of the JSON form's layout, its "formatVersion" field.
inline constexpr int kJsonFormatVersion = 1;

std::string RenderText(const SessionInfoReport& report);
std::string RenderJson(const SessionInfoReport& report);

}  // namespace oska::session_info
