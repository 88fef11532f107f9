// oska-time-sim: a stand-in for the vehicle's authentic-time web service.
//
// Serves the resource "times" with one CurrentAuthenticTime and one AuthenticationTime
// element over HTTP, and pushes the current time once a second to WebSocket element
// subscribers. The protocol is described in docs/authentic-time.md. Options shape its
// misbehaviour for tests; see Usage().

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>

#include "oska/Version.h"

namespace {

using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;

// Filled by ParseArguments and adjusted once by FitDescriptorLimit, both before the first thread
// starts. From then on the threads read it without a lock, so nothing may write to it later.
struct Options {
    std::string host = "127.0.0.1";
    // 0 stands for not given; ParseArguments refuses to run with it.
    std::uint16_t port = 0;
    std::int64_t offsetSeconds = 0;
    long availableAfterMs = 0;
    // Drops are played for values above 0 only.
    long dropEveryMs = 0;
    // Negative means that the simulator keeps answering. 0 is a real value and silences it right
    // after the start.
    long stopAnsweringAfterMs = -1;
    long firstDeliveryDelayMs = 0;
    std::string basePath = "/";
    std::string answers = "normal";  // normal | not-json | wrong-types | unknown-enum
    bool registry = false;
    // Every WebSocket holds one connection thread for its life, and every vehicle keeps one open.
    int maxConnections = 1024;
};

Options options;
// Set once by main after the signal and not cleared again. The loops and waits of the other
// threads poll it, so a new wait has to do so too, or the stop hangs in a join.
std::atomic<bool> stopping{false};
// Counts the drops played so far. A WebSocket remembers the count it started with and ends once it
// differs, so one increment cuts those that are open, while one opened later starts with the new
// count and stays.
std::atomic<unsigned> dropGeneration{0};
std::atomic<bool> silent{false};  // accepts connections, answers nothing
// Written once by main before the other threads start, hence no lock. It holds the start of the
// run, offset included, while the current time moves on.
std::int64_t authenticationTime = 0;
std::mutex outputMutex;

// The lock keeps lines of several connection threads from mixing, and std::endl flushes each one,
// so a reader at the other end of a pipe sees it at once.
void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << "time_sim: " << text << std::endl;
}

// Uses the system clock because the result is a calendar time; delays use Clock, which does not
// jump when the system time is set. With an offset of -3600 a clock at 10000 gives 6400.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           options.offsetSeconds;
}

// Builds one element that carries the same moment as a Unix count and as UTC fields. The offset
// must already be in unixDate. For 1700000000 the fields read 2023, 11, 14, 22, 13 and 20.
Object::Ptr TimeElement(const std::string& id, const std::string& type, std::int64_t unixDate) {
    Object::Ptr time = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
    time->set("id", id);
    time->set("name", type);
    time->set("uri", options.basePath + "times/" + id);
    // With unknown-enum only the type is replaced, by a word that is neither of the two type
    // names; the name field keeps the right one.
    time->set("type", options.answers == "unknown-enum" ? std::string("Current") : type);
    time->set("available", std::string("PhysicalValue"));
    std::tm utc{};
    const std::time_t seconds = static_cast<std::time_t>(unixDate);
    // Fills a local tm. gmtime would hand one static buffer to the connection threads, which run
    // at the same time.
    gmtime_r(&seconds, &utc);
    // Only unixDate and year turn from numbers into strings. The document stays well-formed JSON,
    // so it tests how a client handles field types and not its parser.
    if (options.answers == "wrong-types") {
        time->set("unixDate", std::to_string(unixDate));
        time->set("year", std::string("this year"));
    } else {
        time->set("unixDate", Poco::Int64{unixDate});
        // tm_year counts from 1900 and tm_mon from 0: a stored 123 and 10 become 2023 and 11.
        time->set("year", Poco::Int64{utc.tm_year + 1900});
    }
    time->set("month", Poco::Int64{utc.tm_mon + 1});
    time->set("day", Poco::Int64{utc.tm_mday});
    time->set("hour", Poco::Int64{utc.tm_hour});
    time->set("minute", Poco::Int64{utc.tm_min});
    time->set("second", Poco::Int64{utc.tm_sec});
    time->set("quality", Poco::Int64{1});
    return time;
}

Object::Ptr CurrentTime() { return TimeElement("current", "CurrentAuthenticTime", NowSeconds()); }
Object::Ptr AuthenticationElement() { return TimeElement("authentication", "AuthenticationTime", authenticationTime); }

std::string Text(const Poco::Dynamic::Var& json) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(json, out);
    return out.str();
}

// Blocks a handler while the simulator plays dead; returns false when it should give up.
bool WaitWhileSilent() {
    // Silence is not lifted again during a run, so once it has begun this loop ends only through a
    // stop, with false. True means that the simulator is answering.
    while (silent.load()) {
        if (stopping.load()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Sleeps in slices of 20 ms, so a stop is noticed soon even within a long delay. A time of zero or
// less returns at once.
void SleepUnlessStopping(long ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Played failures (silence, dropped connections) are looked for every 50 ms. Without them a
// WebSocket sleeps until its next push, so that the simulator does not wake the machine it
// shares with the service 20 times a second; a stop shuts the socket down, which ends the
// wait at once.
long PollSliceMicroseconds() {
    if (options.dropEveryMs > 0 || options.stopAnsweringAfterMs >= 0) {
        return 50000;
    }
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The time left to the next full second of the system clock plus 1 ms, so that the wake-up
    // falls after the second has changed. At 250000 microseconds into a second the wait is 751000.
    // The offset is in whole seconds and does not move this boundary.
    return 1000000 - static_cast<long>(sinceEpoch.count() % 1000000) + 1000;
}

// Answers one plain HTTP request. The path alone decides the answer; the request method is not
// looked at. Returning without sending anything is how a handler caught in silence ends at a stop.
class HttpHandler final : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        if (!WaitWhileSilent()) {
            return;
        }
        // Cuts off the query. Without a question mark find gives npos, and substr then keeps the
        // whole text.
        const std::string path = request.getURI().substr(0, request.getURI().find('?'));
        const std::string times = options.basePath + "times";
        int status = 200;
        std::string body;
        // Without --registry this path falls through to the 404 like an unknown one.
        if (options.registry && path == "/services/AuthenticTime") {
            Object::Ptr entry = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
            entry->set("serverBaseUri", "http://" + options.host + ":" + std::to_string(options.port));
            entry->set("serverBasePathHTTP", options.basePath);
            entry->set("serverBasePathWS", std::string("/"));
            entry->set("separatorAfterRessource", std::string("/"));
            body = Text(entry);
        } else if (path == options.basePath) {
            Object::Ptr info = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
            info->set("service", std::string("AuthenticTime"));
            Poco::JSON::Array::Ptr resources = new Poco::JSON::Array;
            resources->add(std::string("times"));
            info->set("resources", resources);
            body = Text(info);
        } else if (path == times || path == times + "/") {
            // The delay comes before the times are built, so a late answer carries the second in
            // which the delay ended and not the one in which it was asked for.
            SleepUnlessStopping(options.firstDeliveryDelayMs);
            Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
            list->add(CurrentTime());
            list->add(AuthenticationElement());
            // Only the body is broken here; status 200 and the JSON content type stay, so a client
            // has to find out by parsing.
            body = options.answers == "not-json" ? "this is not JSON" : Text(list);
        } else if (path == times + "/current" || path == times + "/authentication") {
            SleepUnlessStopping(options.firstDeliveryDelayMs);
            body = Text(path.ends_with("/current") ? CurrentTime() : AuthenticationElement());
            if (options.answers == "not-json") {
                body = "{broken";
            }
        } else {
            status = 404;
            body = "{\"error\":\"not found\"}";
        }
        // Silence or a stop may have begun during the delay above, so both are looked at once more
        // before anything goes out.
        if (stopping.load() || !WaitWhileSilent()) {
            return;
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        response.setContentType("application/json");
        // sendBuffer sets the content length and sends the header together with the body, so
        // status and content type have to be set before it.
        response.sendBuffer(body.data(), body.size());
        Say("GET " + path + " -> " + std::to_string(status));
    }
};

// One WebSocket connection: subscribe/unsubscribe in, changes of the current time out.
class WebSocketHandler final : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        if (!WaitWhileSilent()) {
            return;
        }
        try {
            // The constructor answers the handshake and throws when the request is not a valid
            // upgrade. A refused handshake and a connection lost later thus end in the same catch.
            Poco::Net::WebSocket socket(request, response);
            Say("websocket open");
            serve(socket);
        } catch (const Poco::Exception& e) {
            Say("websocket ended: " + e.displayText());
        }
    }

private:
    struct Subscription {
        std::string resource;
        std::string elementId;  // empty: the whole resource
    };

    // One thread does all the work of a connection: each round looks for a drop or silence, pushes
    // when the second has changed, then waits for a frame until the next push is due. Frames are
    // sent from this thread alone, so sending needs no lock and the subscriptions can live on its
    // stack.
    void serve(Poco::Net::WebSocket& socket) {
        const unsigned generation = dropGeneration.load();
        std::map<std::string, Subscription> subscriptions;
        // Starts with the present second, so the first push waits for the next change.
        std::int64_t lastPushed = NowSeconds();
        std::string message;
        while (!stopping.load()) {
            if (dropGeneration.load() != generation) {
                Say("websocket dropped");
                // WebSocket::shutdown sends a close frame; the connection itself ends once this
                // function and the handler have returned.
                socket.shutdown();
                return;
            }
            if (silent.load()) {
                // The socket is not read during silence either, so pings and requests stay
                // unanswered on an open connection. Drops still happen, because they are tested
                // first.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const std::int64_t now = NowSeconds();
            // Tests for a difference and not for a later time, so a clock set back is pushed too.
            // Seconds missed while the thread was busy are not made up for: going from 100 to 103
            // gives one push with 103.
            if (now != lastPushed) {
                lastPushed = now;
                for (const auto& [id, subscription] : subscriptions) {
                    // Pushes go to subscriptions of the current element alone. The authentication
                    // time does not change during a run, and a subscription to the whole resource
                    // is kept without pushes.
                    if (subscription.elementId == "current") {
                        Object::Ptr change = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
                        change->set("event", std::string("change"));
                        // Carries the client's own id, so two subscriptions to the same element
                        // get a message each.
                        change->set("subscriptionId", id);
                        change->set("data", CurrentTime());
                        send(socket, Text(change));
                    }
                }
            }
            // The length of this wait bounds how late a push or a drop is noticed. A frame from
            // the client ends it early, and the next round then pushes only if the second has
            // changed.
            if (!socket.poll(Poco::Timespan(0, PollSliceMicroseconds()), Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            // A new buffer for each frame: this form of receiveFrame appends to the buffer and
            // grows it, so a reused one would still hold the frame before.
            Poco::Buffer<char> buffer(0);
            int flags = 0;
            const int n = socket.receiveFrame(buffer, flags);
            const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            // Zero bytes together with zero flags is how Poco reports that the peer has gone
            // without a close frame. An empty text message has flags set and does not end the
            // connection.
            if ((n == 0 && flags == 0) || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                Say("websocket closed by the client");
                return;
            }
            // Control frames may arrive between the fragments of a message. Ping and pong are
            // therefore dealt with before the append below and leave the collected text alone.
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                // The WebSocket protocol wants the payload of the ping back in the pong. The casts
                // are there because the two constants belong to different enumerations, and C++20
                // deprecates combining those directly.
                socket.sendFrame(buffer.begin(), n,
                                 static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                     static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
                continue;
            }
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG) {
                continue;
            }
            message.append(buffer.begin(), static_cast<std::size_t>(n));
            // Only the last frame of a message has FIN set. Until then the pieces are gathered,
            // since half a JSON text cannot be parsed.
            if ((flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0) {
                handle(socket, message, subscriptions);
                message.clear();
            }
        }
    }

    // Text that is not JSON, a missing field or a field of the wrong type throws before the
    // subscriptions are touched. The message is then only logged, and the connection stays open
    // with the subscriptions it had.
    void handle(Poco::Net::WebSocket& socket, const std::string& text,
                std::map<std::string, Subscription>& subscriptions) {
        try {
            Poco::JSON::Parser parser;
            const auto request = parser.parse(text).extract<Object::Ptr>();
            const std::string action = request->getValue<std::string>("action");
            const std::string id = request->getValue<std::string>("subscriptionId");
            // An action other than the two handled here is passed over without a reply.
            if (action == "subscribe") {
                // A missing id becomes the empty string, the mark for the whole resource.
                Subscription subscription{request->getValue<std::string>("resource"),
                                          request->has("id") ? request->getValue<std::string>("id") : std::string()};
                if (subscription.resource != "times" ||
                    !(subscription.elementId.empty() || subscription.elementId == "current" ||
                      subscription.elementId == "authentication")) {
                    // The refusal goes back as an event with the client's id, and the connection
                    // stays open for further requests.
                    Object::Ptr error = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
                    error->set("event", std::string("error"));
                    error->set("subscriptionId", id);
                    error->set("message", std::string("unknown resource or element"));
                    send(socket, Text(error));
                    return;
                }
                Say("subscribe " + id + " " + subscription.resource + "/" + subscription.elementId);
                // A repeated id replaces the earlier subscription. No confirmation is sent; a
                // subscriber to the current element first hears of it with the next change of the
                // second.
                subscriptions[id] = subscription;
            } else if (action == "unsubscribe") {
                Say("unsubscribe " + id);
                // Erasing an id that is not there does nothing, so unsubscribing twice is no
                // error.
                subscriptions.erase(id);
            }
        } catch (const Poco::Exception& e) {
            Say("bad message: " + e.displayText());
        }
    }

    static void send(Poco::Net::WebSocket& socket, const std::string& text) {
        // FRAME_TEXT includes the FIN flag, so each text goes out as one complete message.
        socket.sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }
};

class HandlerFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
        // The header is looked up before it is read because the index operator throws when it is
        // missing. The comparison ignores case, as the token may be written WebSocket.
        if (request.find("Upgrade") != request.end() && Poco::icompare(request["Upgrade"], "websocket") == 0) {
            // The server deletes the handler after the request. A new one each time means that
            // handlers share nothing but the globals above.
            return new WebSocketHandler;
        }
        return new HttpHandler;
    }
};

// The sockets of the connections being served, so that a stop can cut them all at once.
// HTTPServer::stopAll would do this by raising an event on the stopping thread while connection
// threads tear down and unsubscribe from it, which ThreadSanitizer reports as a race on the
// event's delegates; cutting the sockets here keeps each connection's subscription on its own thread.
class OpenConnections {
public:
    void add(Poco::Net::StreamSocket& socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection that arrives after cutAll is cut here, otherwise nobody would end it and
        // the join at the stop would wait for it. The flag and the set change under one lock, so a
        // connection is either listed when cutAll walks the set or finds closed_ true.
        if (closed_) {
            Cut(socket);
            return;
        }
        sockets_.insert(&socket);
    }

    // The lock keeps cutAll from using the pointer while it is taken out; after that the socket
    // may go. For a socket cut on arrival, which was not listed, erase does nothing.
    void remove(Poco::Net::StreamSocket& socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.erase(&socket);
    }

    // Cuts every open connection and any that opens later.
    void cutAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // The entries stay in the set; each connection takes out its own when it is destroyed.
        for (Poco::Net::StreamSocket* socket : sockets_) {
            Cut(*socket);
        }
    }

private:
    // Shutting down leaves the descriptor open: it wakes a thread that waits on the socket, and
    // closing remains with the connection that owns it. An exception must not get out, or cutAll
    // would miss the sockets after this one.
    static void Cut(Poco::Net::StreamSocket& socket) {
        try {
            socket.shutdown();
        } catch (const Poco::Exception&) {
            // already gone
        }
    }

    // Guards both members below.
    std::mutex mutex_;
    bool closed_ = false;
    // Borrowed pointers into the connections, valid from the constructor of TrackedConnection to
    // its destructor.
    std::set<Poco::Net::StreamSocket*> sockets_;
};

// An HTTP connection that is listed in OpenConnections for as long as its socket lives.
class TrackedConnection final : public Poco::Net::HTTPServerConnection {
public:
    TrackedConnection(const Poco::Net::StreamSocket& socket, const Poco::Net::HTTPServerParams::Ptr& params,
                      const Poco::Net::HTTPRequestHandlerFactory::Ptr& handlers, OpenConnections& open)
        : HTTPServerConnection(socket, params, handlers), open_(open) {
        // this->socket() is the connection's own member and not the parameter of the same name.
        // The set keeps the address, so it has to be the one that lives as long as the connection.
        open_.add(this->socket());
    }
    // Runs before the base class destroys the socket, so the address leaves the set while it is
    // still valid.
    ~TrackedConnection() override { open_.remove(socket()); }
    // A copy would hold a socket that is not in the set, so a stop could not cut it.
    TrackedConnection(const TrackedConnection&) = delete;
    TrackedConnection& operator=(const TrackedConnection&) = delete;

private:
    OpenConnections& open_;
};

class ConnectionFactory final : public Poco::Net::TCPServerConnectionFactory {
public:
    ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, OpenConnections& open)
        : params_(std::move(params)), handlers_(new HandlerFactory), open_(open) {}

    // Passes ownership to the server, which destroys the connection when it has been served. The
    // one handler factory is shared by these connections.
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new TrackedConnection(socket, params_, handlers_, open_);
    }

private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    OpenConnections& open_;
};

// Takes the stream as an argument because help goes to standard output, while the same text after
// a usage error goes to standard error.
void Usage(std::ostream& out) {
    out << "usage: oska-time-sim --port N [--host A] [--offset S] [--available-after MS]\n"
           "         [--drop-every MS] [--stop-answering-after MS] [--first-delivery-delay MS]\n"
           "         [--base-path /p/] [--answers normal|not-json|wrong-types|unknown-enum] [--registry]\n"
           "         [--max-connections N]\n"
           "  --offset S                 authentic time = system time + S seconds (may be negative)\n"
           "  --available-after MS       listen only after MS milliseconds\n"
           "  --drop-every MS            cut every WebSocket every MS milliseconds\n"
           "  --stop-answering-after MS  then accept connections but answer nothing\n"
           "  --first-delivery-delay MS  delay every GET of times or an element\n"
           "  --registry                 also answer the service registry look-up for AuthenticTime\n"
           "  --max-connections N        connections served at once, one thread each (default 1024)\n"
           "  --help | --version\n";
}

// A whole decimal number within [minimum, maximum]; anything else is a usage error.
template <typename T>
T ParseNumber(const std::string& option, const std::string& text, T minimum, T maximum) {
    // Parsed in the widest type and compared with the limits before the cast, so 70000 for a
    // 16-bit port is refused instead of wrapping to 4464. Text with a tail, such as 12ms, is
    // refused because parsing stops before its end.
    long long value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || rest != text.data() + text.size() || value < minimum ||
        value > maximum) {
        throw std::invalid_argument("oska-time-sim: " + option + " needs a whole number from " +
                                    std::to_string(minimum) + " to " + std::to_string(maximum) + ", got '" + text +
                                    "'");
    }
    return static_cast<T>(value);
}

enum class Request { kRun, kHelp, kVersion };

constexpr int kMostConnections = 65536;
// A WebSocket takes two descriptors while it waits: its socket and the poll set Poco opens
// for the wait (measured: 2007 open for 1000 WebSockets).
constexpr rlim_t kDescriptorsPerConnection = 2;
// Descriptors besides the connections: standard streams, the listening socket, the
// libraries' own and room for a connection being accepted and refused.
constexpr rlim_t kSpareDescriptors = 64;

// Raises the soft limit on open files as far as the connections need and the hard limit
// allows; when it cannot, serves fewer connections and says so, instead of failing accepts
// later with EMFILE.
void FitDescriptorLimit() {
    rlimit limit{};
    // With the limits unknown, the number of connections stays as asked for.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // For the default of 1024 connections this is 1024 * 2 + 64 = 2112.
    const rlim_t needed = static_cast<rlim_t>(options.maxConnections) * kDescriptorsPerConnection + kSpareDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        // The hard limit is left as it is, since raising it takes privileges. With a hard limit of
        // 2000 and a need of 2112 the soft limit becomes 2000.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        // Taken over only when the call has worked, so the test below goes by the limit really in
        // force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        // A limit of 1024 gives (1024 - 64) / 2 = 480 connections. rlim_t is unsigned, so the size
        // is compared before the subtraction, which would wrap for a limit below 64; such a limit
        // gives 1.
        const rlim_t room = limit.rlim_cur > kSpareDescriptors + kDescriptorsPerConnection
                                ? (limit.rlim_cur - kSpareDescriptors) / kDescriptorsPerConnection
                                : 1;
        Say("open file limit " + std::to_string(limit.rlim_cur) + ": serving at most " + std::to_string(room) +
            " connections instead of " + std::to_string(options.maxConnections));
        options.maxConnections = static_cast<int>(room);
    }
}

// Writes to options as it goes and throws at the first argument it cannot take. Help and version
// return at once, so later arguments are not looked at and the port is not asked for.
Request ParseArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Deduces the type from the field it fills, so the accepted range is that of the field. It
        // captures i by reference and moves it past the value, so it may run only once per option.
        auto number = [&](auto& target) {
            using T = std::remove_reference_t<decltype(target)>;
            if (!hasValue) {
                throw std::invalid_argument("oska-time-sim: " + arg + " needs a value");
            }
            target = ParseNumber<T>(arg, argv[++i], std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        };
        if (arg == "--help" || arg == "-h") {
            return Request::kHelp;
        } else if (arg == "--version") {
            return Request::kVersion;
        } else if (arg == "--port") {
            if (!hasValue) throw std::invalid_argument("oska-time-sim: --port needs a value");
            // Gives its own limits instead of using number, whose range would let 0 through.
            options.port = ParseNumber<std::uint16_t>(arg, argv[++i], 1, 65535);
        } else if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--offset") {
            number(options.offsetSeconds);
        } else if (arg == "--available-after") {
            number(options.availableAfterMs);
        } else if (arg == "--drop-every") {
            number(options.dropEveryMs);
        } else if (arg == "--stop-answering-after") {
            number(options.stopAnsweringAfterMs);
        } else if (arg == "--first-delivery-delay") {
            number(options.firstDeliveryDelayMs);
        } else if (arg == "--base-path" && hasValue) {
            options.basePath = argv[++i];
        } else if (arg == "--answers" && hasValue) {
            options.answers = argv[++i];
        } else if (arg == "--registry") {
            options.registry = true;
        } else if (arg == "--max-connections") {
            if (!hasValue) throw std::invalid_argument("oska-time-sim: --max-connections needs a value");
            options.maxConnections = ParseNumber<int>(arg, argv[++i], 1, kMostConnections);
        } else {
            // Also reached by --host, --base-path and --answers as the last argument, since their
            // branches ask for a value; hence the word incomplete.
            throw std::invalid_argument("oska-time-sim: unknown or incomplete option '" + arg + "'");
        }
    }
    // Paths are made by appending, as in /p/ and times giving /p/times, so a missing slash would
    // lead to paths no request matches. The test for empty comes first because front and back need
    // a character.
    if (options.basePath.empty() || options.basePath.front() != '/' || options.basePath.back() != '/') {
        throw std::invalid_argument("oska-time-sim: --base-path must start and end with '/'");
    }
    if (options.port == 0) throw std::invalid_argument("oska-time-sim: --port is required");
    return Request::kRun;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        switch (ParseArguments(argc, argv)) {
            case Request::kHelp:
                Usage(std::cout);
                return 0;
            case Request::kVersion:
                std::cout << oska::VersionLine("oska-time-sim");
                return 0;
            case Request::kRun:
                break;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        Usage(std::cerr);
        return 2;
    }
    // Signals are taken by sigwait below, so every thread must have them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // New threads inherit this mask, so the call has to come before the first one is started. A
    // thread with SIGTERM unblocked could take it with the default action, which ends the process
    // without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Has to come before the pool and the server, which take their sizes from maxConnections.
    FitDescriptorLimit();
    authenticationTime = NowSeconds();
    const auto started = Clock::now();
    // Only a played failure needs the timer.
    std::thread timer;
    if (options.stopAnsweringAfterMs >= 0 || options.dropEveryMs > 0) {
        timer = std::thread([started] {
            auto nextDrop = started + std::chrono::milliseconds(options.dropEveryMs);
            while (!stopping.load()) {
                const auto now = Clock::now();
                // Testing silent as well makes this happen once, so the message is not repeated
                // every 20 ms.
                if (options.stopAnsweringAfterMs >= 0 && !silent.load() &&
                    now - started >= std::chrono::milliseconds(options.stopAnsweringAfterMs)) {
                    Say("stops answering");
                    silent.store(true);
                }
                if (options.dropEveryMs > 0 && now >= nextDrop) {
                    // Counted from the planned time and not from now, so the polling adds no
                    // drift: with 1000 ms the drops fall due at 1000, 2000 and 3000 after the
                    // start.
                    nextDrop += std::chrono::milliseconds(options.dropEveryMs);
                    dropGeneration.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    // Declared so that they outlive the connection threads, which end in pool.joinAll() below.
    OpenConnections connections;
    Poco::ThreadPool pool(2, options.maxConnections);
    std::unique_ptr<Poco::Net::TCPServer> server;
    // Opens the port on a thread of its own, so that main reaches sigwait at once and a stop also
    // works during the delay. Until the delay is over the port is not bound and clients are
    // refused.
    std::thread starter([&] {
        SleepUnlessStopping(options.availableAfterMs);
        if (stopping.load()) {
            return;
        }
        try {
            Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(options.host, options.port),
                                           std::min(options.maxConnections, SOMAXCONN));
            Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
            // Connections beyond the threads wait in the queue, a WebSocket until another ends.
            params->setMaxThreads(options.maxConnections);
            params->setMaxQueued(options.maxConnections);
            // One request per connection: an idle connection kept alive would hold a thread that a
            // WebSocket may be waiting for.
            params->setKeepAlive(false);
            // main reads this pointer only after joining the starter thread, so the assignment
            // needs no lock.
            server = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(params, connections), pool, socket,
                                                            params);
            server->start();
            Say("listening on " + options.host + ":" + std::to_string(options.port) + ", offset " +
                std::to_string(options.offsetSeconds) + " s, up to " + std::to_string(options.maxConnections) +
                " connections");
        } catch (const Poco::Exception& e) {
            Say("cannot listen: " + e.displayText());
            // Ends the whole process from this thread; main sits in sigwait and would otherwise
            // wait on without a server.
            std::exit(1);
        }
    });

    int signal = 0;
    sigwait(&signals, &signal);
    Say("stopping");
    stopping.store(true);
    // Joined before server is looked at, as the thread may still be building it. stopping is
    // already set, so a running delay ends within about 20 ms.
    starter.join();
    if (server) {
        server->stop();  // accepts no more; connections already accepted run on
    }
    // Follows the stop of the server and wakes the handlers that wait on their sockets. Without it
    // a WebSocket would notice the stop only when its wait runs out.
    connections.cutAll();
    pool.joinAll();
    // There is no thread to join when no failure was to be played. One that was started must be
    // joined, since destroying a joinable std::thread ends the process.
    if (timer.joinable()) timer.join();
    return 0;
}
