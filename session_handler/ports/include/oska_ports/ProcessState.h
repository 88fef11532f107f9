#pragma once

namespace process_lifecycle_adapter {

// Component states negotiated with state management ("kOn", "kPrepSD").
enum class ProcessState : unsigned int {
    kOn = 1,
    kPrepSD = 2,
};

}  // namespace process_lifecycle_adapter
