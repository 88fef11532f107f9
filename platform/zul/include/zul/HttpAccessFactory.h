#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "zulutil/PocoHttpSessionFactory.h"

namespace zul {

struct HttpResult {
    int status = 0;
    std::string body;
};

// Plain HTTP GET with a bounded time. A transport failure (refused, reset, time-out)
// throws ZulConnectionError; any complete answer, whatever its status, is returned.
class HttpAccess {
public:
    HttpAccess(std::shared_ptr<zulutil::PocoHttpSessionFactory> sessions, std::chrono::milliseconds timeout);
    HttpResult get(const std::string& url) const;

private:
    std::shared_ptr<zulutil::PocoHttpSessionFactory> sessions_;
    std::chrono::milliseconds timeout_;
};

class HttpAccessFactory {
public:
    explicit HttpAccessFactory(std::shared_ptr<zulutil::PocoHttpSessionFactory> sessions);
    std::shared_ptr<HttpAccess> createAccess(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<zulutil::PocoHttpSessionFactory> sessions_;
};

}  // namespace zul
