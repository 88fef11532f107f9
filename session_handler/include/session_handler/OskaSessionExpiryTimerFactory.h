#pragma once

#include "session_handler/OskaSessionExpiryTimerFactoryIf.h"

namespace oska::session_handler {

class OskaSessionExpiryTimerFactory : public OskaSessionExpiryTimerFactoryIf {
public:
    std::shared_ptr<OskaSessionExpiryTimerIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider) const override;
};

}  // namespace oska::session_handler
