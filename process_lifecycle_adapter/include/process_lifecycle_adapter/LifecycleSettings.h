#pragma once

#include <string>

namespace process_lifecycle_adapter {

// What the lifecycle adapter takes from its composition root.
struct LifecycleSettings {
    // OSKA_PHM_INI: the health-supervision file; empty: "/etc/<name>-phm.ini".
    std::string healthSupervisionFile;
};

}  // namespace process_lifecycle_adapter
