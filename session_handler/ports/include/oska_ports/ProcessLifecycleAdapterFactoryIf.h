#pragma once

#include <memory>

namespace process_lifecycle_adapter {
class ProcessLifecycleAdapterIf;
}

namespace oska::session_handler {

// Builds the adapter to the platform lifecycle services; the session handler calls it
// once, in its constructor.
class ProcessLifecycleAdapterFactoryIf {
public:
    virtual ~ProcessLifecycleAdapterFactoryIf() = default;
    virtual std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> Create() const = 0;
};

}  // namespace oska::session_handler
