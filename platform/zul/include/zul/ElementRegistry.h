#pragma once

#include <memory>

#include "zul/ZulServiceRegistry.h"
#include "zulutil/ILogger.h"

namespace zul {

// The client-side view of all running subscriptions.
class ElementRegistry {
public:
    ElementRegistry(std::shared_ptr<ZulServiceRegistry> registry, std::shared_ptr<zulutil::ILogger> logger);
    void unsubscribeFromAll();

private:
    std::shared_ptr<ZulServiceRegistry> registry_;
    std::shared_ptr<zulutil::ILogger> logger_;
};

}  // namespace zul
