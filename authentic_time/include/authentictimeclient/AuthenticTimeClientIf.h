#pragma once

#include <string>

#include "authentictimeclient/AuthenticTimeCallbackIf.h"

namespace authentictimeclient {

// Client of the vehicle's authentic-time web service. The subscribe operations block
// until the first delivery has been handled (true) or up to 5000 ms have passed (false).
class AuthenticTimeClientIf {
public:
    virtual ~AuthenticTimeClientIf() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void AssignCallback(AuthenticTimeCallbackIf* callback) = 0;
    [[nodiscard]] virtual bool SubscribeAuthenticTime(const std::string& uuid) = 0;
    [[nodiscard]] virtual bool SubscribeTimes() = 0;
    virtual void UnsubscribeAuthenticTime() = 0;
    virtual void UnsubscribeTimes() = 0;
};

}  // namespace authentictimeclient
