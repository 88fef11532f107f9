#pragma once

#include <chrono>
#include <memory>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

namespace zulutil {

// Opens plain HTTP client sessions with bounded connect and receive times.
class PocoHttpSessionFactory {
public:
    virtual ~PocoHttpSessionFactory() = default;
    // Throws Poco::Exception for a URI that is not http:// with a host.
    virtual std::unique_ptr<Poco::Net::HTTPClientSession> createSession(const Poco::URI& uri,
                                                                        std::chrono::milliseconds timeout);
};

}  // namespace zulutil
