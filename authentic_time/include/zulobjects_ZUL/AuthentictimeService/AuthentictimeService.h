#pragma once

#include <memory>
#include <string>

#include "zul/Service.h"

namespace zulobjects_ZUL::AuthentictimeService {

// The vehicle's authentic-time web service; created by the library when it is reachable.
class AuthentictimeService : public zul::Service {
public:
    AuthentictimeService(std::shared_ptr<zul::ZulAccessor> accessor, std::shared_ptr<zul::IWebsocketManager> websocket)
        : zul::Service(std::move(accessor), std::move(websocket)) {}

    static const std::string& getServiceName();  // "AuthenticTime"
};

}  // namespace zulobjects_ZUL::AuthentictimeService
