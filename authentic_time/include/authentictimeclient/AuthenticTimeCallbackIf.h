#pragma once

#include <cstdint>
#include <vector>

#include "zulobjects_ZUL/AuthentictimeService/Time.h"

namespace authentictimeclient {

// Receiver of what the time service client learns; called on web-service library threads.
class AuthenticTimeCallbackIf {
public:
    virtual ~AuthenticTimeCallbackIf() = default;
    virtual void ConnectionNotification(bool available) = 0;
    virtual void AuthenticTimeNotification(std::int64_t unixDate) = 0;
    virtual void TimesNotification(std::vector<zulobjects_ZUL::AuthentictimeService::Time> times) = 0;
};

}  // namespace authentictimeclient
