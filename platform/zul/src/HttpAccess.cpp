/*
 * Performs one HTTP GET per call and returns the status with the whole body as text. The factory
 * gives its accesses the shared session factory, from which get() takes a new session for each
 * request. Problems with the URL or an oversized answer surface as ZulException, failures during
 * the exchange as ZulConnectionError.
 */
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include "zul/HttpAccessFactory.h"
#include "zul/ZulException.h"

namespace zul {
namespace {

// Answers of the services we talk to are small; a runaway body is refused.
constexpr std::size_t kMaxBodySize = std::size_t{1024} * 1024;

std::string ReadBounded(std::istream& body, const std::string& url) {
    std::string text;
    char buffer[4096];
    // The last read() usually fails because it hits the end, yet still delivers bytes, hence the
    // gcount() test. A body of 5000 bytes arrives as 4096 and then 904.
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(body.gcount()));
        // Checked after each chunk, so memory use exceeds the limit by at most one buffer. Exactly
        // 1 MiB is still accepted.
        if (text.size() > kMaxBodySize) {
            throw ZulException("answer of GET " + url + " is larger than 1 MiB");
        }
    }
    return text;
}

}  // namespace

HttpAccess::HttpAccess(std::shared_ptr<zulutil::PocoHttpSessionFactory> sessions, std::chrono::milliseconds timeout)
    : sessions_(std::move(sessions)), timeout_(timeout) {}

HttpResult HttpAccess::get(const std::string& url) const {
    Poco::URI uri;
    try {
        uri = Poco::URI(url);
    } catch (const Poco::Exception& e) {
        throw ZulException("invalid URL " + url + ": " + e.displayText());
    }
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    try {
        session = sessions_->createSession(uri, timeout_);
    } catch (const Poco::Exception& e) {
        throw ZulException(e.displayText());
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Accept", "application/json");
        request.setKeepAlive(false);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        // An error status such as 404 is a normal result here; the caller has to look at it. The
        // body is read while the session that owns its stream still exists.
        return HttpResult{static_cast<int>(response.getStatus()), ReadBounded(body, url)};
    } catch (const ZulException&) {
        // Lets the size error of ReadBounded() through unchanged, ahead of the handlers that
        // produce ZulConnectionError.
        throw;
    } catch (const Poco::Exception& e) {
        throw ZulConnectionError("GET " + url + " failed: " + e.displayText());
    } catch (const std::exception& e) {
        throw ZulConnectionError("GET " + url + " failed: " + e.what());
    }
}

HttpAccessFactory::HttpAccessFactory(std::shared_ptr<zulutil::PocoHttpSessionFactory> sessions)
    : sessions_(std::move(sessions)) {}

std::shared_ptr<HttpAccess> HttpAccessFactory::createAccess(std::chrono::milliseconds timeout) const {
    return std::make_shared<HttpAccess>(sessions_, timeout);
}

}  // namespace zul
