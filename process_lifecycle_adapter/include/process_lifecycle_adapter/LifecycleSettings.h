#pragma once

#include <chrono>
#include <string>

namespace process_lifecycle_adapter {

// What the lifecycle adapter takes from its composition root.
struct LifecycleSettings {
    // OSKA_PHM_INI: the health-supervision file; empty: "/etc/<name>-phm.ini".
    std::string healthSupervisionFile;
};

// The health-supervision file as the adapter of component `componentName` will read it,
// judged before the start so that a file the operator broke stops the start with its name
// instead of a service that runs unsupervised.
struct HealthSupervisionFileCheck {
    std::string path;
    bool present = false;                      // false: no such file, the adapter runs without alive supervision
    std::string fault;                         // empty: usable (or absent); otherwise why the file cannot be used
    std::chrono::milliseconds alivePeriod{0};  // between two alive indications; 0: none
};
HealthSupervisionFileCheck CheckHealthSupervisionFile(const LifecycleSettings& settings,
                                                      const std::string& componentName);

}  // namespace process_lifecycle_adapter
