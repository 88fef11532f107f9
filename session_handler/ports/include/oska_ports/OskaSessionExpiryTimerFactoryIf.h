/*
 * Abstract creation point for the expiry timer, which gets its dispatcher, parent and report id
 * only later, through StartFsm.
 */
#pragma once

#include <memory>

namespace oska::session_handler {

class OskaSessionExpiryTimerIf;
class OskaSessionIdProviderIf;

class OskaSessionExpiryTimerFactoryIf {
public:
    virtual ~OskaSessionExpiryTimerFactoryIf() = default;
    virtual std::shared_ptr<OskaSessionExpiryTimerIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider) const = 0;
};

}  // namespace oska::session_handler
