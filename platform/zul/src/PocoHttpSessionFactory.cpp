/*
 * Checks the URI and sets up an unconnected, single-use HTTP session for it.
 */
#include "zulutil/PocoHttpSessionFactory.h"

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

namespace zulutil {

std::unique_ptr<Poco::Net::HTTPClientSession> PocoHttpSessionFactory::createSession(const Poco::URI& uri,
                                                                                    std::chrono::milliseconds timeout) {
    if (uri.getScheme() != "http" || uri.getHost().empty()) {
        throw Poco::InvalidArgumentException("not an http URI with a host: " + uri.toString());
    }
    // Without an explicit port, Poco::URI supplies 80 for http.
    auto session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    // Poco::Timespan counts microseconds: 2000 ms become 2000000.
    const Poco::Timespan span(static_cast<Poco::Timespan::TimeDiff>(timeout.count()) * 1000);
    // Connect, send and receive limits apply to single operations, not to the exchange as a whole.
    session->setTimeout(span, span, span);
    session->setKeepAlive(false);
    return session;
}

}  // namespace zulutil
