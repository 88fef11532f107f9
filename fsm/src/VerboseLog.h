#pragma once

#include "hvl_logging/HVLLogging.h"

namespace fsm::detail {

// Verbose records are written for every raised and delivered event. Building their text
// costs more than delivering the event, so it is skipped while verbose is disabled
// (measured in bench/fsm).
inline bool VerboseEnabled() { return hvl_logging::HVLLogging::IsEnabled(hvl_logging::EHVLLogLevel::kVerbose); }

}  // namespace fsm::detail
