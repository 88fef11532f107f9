/*
 * Keeps one WebSocket manager per service name and passes incoming JSON messages to the handler
 * registered under their subscriptionId. A manager's open() only stores the endpoint; the first
 * subscribe() connects and starts the reader thread, which polls, pings, reassembles messages and
 * dispatches them. Each close() raises epoch_, by which a reader recognizes that its connection is
 * no longer the current one. State and outgoing frames are guarded by the manager's mutex_, while
 * handlers are called without it, so they can call back into the manager.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include "zul/IWebsocketManager.h"
#include "zul/WebsocketWatchdog.h"
#include "zul/ZulException.h"
#include "zulutil/JsonFactory.h"
#include "zulutil/LoggerFactory.h"

namespace zul {
namespace {

using Clock = std::chrono::steady_clock;
// Also limits single send and receive operations on the connected socket.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Applies twice: to a single frame inside Poco and to the message put together from several
// frames.
constexpr int kMaxMessageSize = 1024 * 1024;
// Control frames may not be fragmented in the WebSocket protocol, so FIN is set on pings and
// pongs.
constexpr int kPingFlags =
    static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) | static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PING);
constexpr int kPongFlags =
    static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) | static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG);

Poco::Timespan Span(std::chrono::milliseconds ms) {
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

// Wakes a reader blocked in poll when its socket is closed on purpose. Shared by the
// manager and the reader thread, so the descriptor outlives both of their uses.
class ReaderWakeUp {
public:
    ReaderWakeUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw ZulConnectionError("eventfd failed for the WebSocket reader");
    }
    ~ReaderWakeUp() { ::close(fd_); }
    ReaderWakeUp(const ReaderWakeUp&) = delete;
    ReaderWakeUp& operator=(const ReaderWakeUp&) = delete;
    // The counter is not read back, so the descriptor stays readable from now on. A signal given
    // before the reader enters poll is therefore not lost.
    void Signal() const {
        // An eventfd takes its increment as exactly eight bytes.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
    int Fd() const { return fd_; }

private:
    int fd_;
};

// Milliseconds for poll: -1 blocks until data or a wake-up.
int PollTimeout(const std::optional<std::chrono::milliseconds>& limit) {
    if (!limit) return -1;
    // poll takes an int, so longer limits are cut to INT_MAX, about 24.8 days.
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit->count(), INT_MAX));
}

// One WebSocket per service with a reader thread that dispatches change messages and
// keeps the watchdog. A lost socket is reported once per open() and never reconnected
// here: the registry decides when the service is back.
class PocoWebsocketManager final : public IWebsocketManager {
public:
    PocoWebsocketManager(std::string serviceName, std::shared_ptr<zulutil::ILogger> logger)
        : serviceName_(std::move(serviceName)), logger_(std::move(logger)) {}
    ~PocoWebsocketManager() override { close(); }

    void open(const Endpoint& endpoint, FailureHandler onFailure) override {
        // Ends the previous connection and its reader first. It has to stand before the lock,
        // because close() takes the same non-recursive mutex.
        close();
        std::lock_guard<std::mutex> lock(mutex_);
        endpoint_ = endpoint;
        onFailure_ = std::move(onFailure);
        // The only place that lifts the failed state; until then subscribe() refuses to work.
        failed_ = false;
    }

    // Connects on demand, then registers the handler and sends the request. Throws
    // ZulConnectionError once the connection has been lost, and passes on the errors of connecting
    // and sending.
    void subscribe(const std::string& subscriptionId, const zulutil::JsonObject& request,
                   ChangeHandler onChange) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_) {
            throw ZulConnectionError("WebSocket of " + serviceName_ + " is lost");
        }
        if (!socket_) {
            connect(lock);
        }
        // Registered and sent under one lock, so the reader cannot look up the handler for an
        // answer before it is in place.
        handlers_[subscriptionId] = std::move(onChange);
        send(request.toString(), lock);
    }

    void unsubscribe(const std::string& subscriptionId) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The handler goes first, whatever happens to the message. An unknown id or a missing
        // socket ends the call quietly.
        if (handlers_.erase(subscriptionId) == 0 || !socket_) {
            return;
        }
        auto message = zulutil::JsonFactory::createObject();
        message->set("action", "unsubscribe");
        message->set("subscriptionId", subscriptionId);
        try {
            send(message->toString(), lock);
        } catch (const std::exception& e) {
            // Not passed on: locally the subscription is already gone, and a lost connection is
            // reported by the reader.
            logger_->debug(serviceName_ + ": unsubscribe not sent: " + e.what());
        }
    }

    void close() override {
        std::thread reader;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Marks the running reader as outdated before its socket is shut down, so the error
            // this may cause in the reader is not reported as a failure.
            ++epoch_;
            handlers_.clear();
            closeSocket();
            if (wakeUp_) wakeUp_->Signal();
            // The reader holds its own reference, so the descriptor stays open until it has
            // finished with it.
            wakeUp_.reset();
            reader = std::move(reader_);
        }
        // Done without the lock, which the reader may need before it can end.
        joinOrDetach(reader);
    }

private:
    // Requires the lock to be held and returns with it held, but gives it up while waiting for an
    // earlier reader. That reader may itself be waiting for mutex_, and both would then block
    // forever.
    void connect(std::unique_lock<std::mutex>& lock) {
        std::thread previous = std::move(reader_);
        if (previous.joinable()) {
            lock.unlock();
            joinOrDetach(previous);
            lock.lock();
        }
        // The connection and its reader work on a copy, so a later open() cannot change their URL
        // or intervals.
        const Endpoint endpoint = endpoint_;
        try {
            const Poco::URI uri(endpoint.url);
            if (uri.getScheme() != "ws" || uri.getHost().empty()) {
                throw ZulException("not a ws:// URI with a host: " + endpoint.url);
            }
            Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
            session.setTimeout(Span(kConnectTimeout));
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            Poco::Net::HTTPResponse response;
            // The constructor performs the upgrade handshake and throws when the server declines
            // it.
            auto socket = std::make_shared<Poco::Net::WebSocket>(session, request, response);
            socket->setMaxPayloadSize(kMaxMessageSize);
            socket->setSendTimeout(Span(kConnectTimeout));
            socket->setReceiveTimeout(Span(kConnectTimeout));
            // Set only after every step has succeeded. After a failed attempt it stays empty, and
            // the next subscribe() tries again.
            socket_ = socket;
        } catch (const ZulException&) {
            throw;
        } catch (const Poco::Exception& e) {
            throw ZulConnectionError("WebSocket " + endpoint.url + ": " + e.displayText());
        }
        logger_->debug(serviceName_ + ": WebSocket connected to " + endpoint.url);
        wakeUp_ = std::make_shared<ReaderWakeUp>();
        // Socket, wake-up and epoch are captured by value: the members may be reset or changed
        // while this reader is still running.
        reader_ = std::thread([this, socket = socket_, wakeUp = wakeUp_, epoch = epoch_, endpoint] {
            read(socket, *wakeUp, epoch, endpoint);
        });
    }

    // The unused lock parameter documents that the caller holds mutex_; frames of different
    // threads must not mix on the socket.
    void send(const std::string& text, std::unique_lock<std::mutex>&) {
        try {
            socket_->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
        } catch (const Poco::Exception& e) {
            throw ZulConnectionError("WebSocket send failed: " + e.displayText());
        }
    }

    // Call with mutex_ held. The reader may still own a reference, so the socket object lives on
    // until that is released.
    void closeSocket() {
        if (socket_) {
            try {
                socket_->shutdown();
            } catch (const Poco::Exception&) {
                // already gone
            }
            socket_.reset();
        }
    }

    static void joinOrDetach(std::thread& thread) {
        if (!thread.joinable()) {
            return;
        }
        // A handler running on the reader thread may call close(). A thread cannot join itself, so
        // it is detached in that case.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    // Takes mutex_ itself, so it must not be called with the lock held.
    bool current(unsigned epoch) {
        std::lock_guard<std::mutex> lock(mutex_);
        return epoch == epoch_;
    }

    // Blocks until a frame arrives, the watchdog has something to do, or close() wakes it.
    // False when woken or when nothing arrived in time.
    static bool waitForData(Poco::Net::WebSocket& socket, const ReaderWakeUp& wakeUp,
                            const std::optional<std::chrono::milliseconds>& limit) {
        if (socket.available() > 0) {
            return true;  // bytes the HTTP hand-shake read ahead are not seen by poll
        }
        pollfd fds[2] = {{socket.impl()->sockfd(), POLLIN, 0}, {wakeUp.Fd(), POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(fds, 2, PollTimeout(limit));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            throw ZulConnectionError(std::string("WebSocket poll failed: ") + std::strerror(errno));
        }
        // A wake-up takes precedence over data, which sends the reader back to its epoch check.
        // Hang-up and error events on the socket count as data, so that receiveFrame() gets to
        // report them.
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }

    // Body of the reader thread. An exit with an empty reason means the connection was closed on
    // purpose; any other reason leads to the failure handler.
    void read(const std::shared_ptr<Poco::Net::WebSocket>& socket, const ReaderWakeUp& wakeUp, unsigned epoch,
              const Endpoint& endpoint) {
        WebsocketWatchdog watchdog(endpoint.pingInterval, endpoint.pongTimeout, Clock::now());
        std::string message;
        std::string reason;
        try {
            while (current(epoch)) {
                const auto now = Clock::now();
                const auto due = watchdog.Check(now);
                if (due == WebsocketWatchdog::Due::eExpired) {
                    reason =
                        "watchdog: nothing received within " + std::to_string(endpoint.pongTimeout.count()) + " ms";
                    break;
                }
                if (due == WebsocketWatchdog::Due::ePing) {
                    // subscribe() and unsubscribe() send on the same socket from other threads.
                    std::lock_guard<std::mutex> lock(mutex_);
                    socket->sendFrame("zul", 3, kPingFlags);
                    watchdog.Pinged(now);
                }
                // The watchdog bounds the wait, so the loop comes round in time for the next ping
                // or expiry even when the service is silent.
                if (!waitForData(*socket, wakeUp, watchdog.WaitLimit(now))) {
                    continue;
                }
                Poco::Buffer<char> buffer(0);
                int flags = 0;
                const int n = socket->receiveFrame(buffer, flags);
                // Any frame counts as a sign of life, not just a pong.
                watchdog.Received(Clock::now());
                const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
                // Poco reports a connection ended without a close frame as zero bytes with zero
                // flags. An empty data frame differs in its flags.
                if (n == 0 && flags == 0) {
                    reason = "connection closed by the service";
                    break;
                }
                if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                    reason = "close frame from the service";
                    break;
                }
                if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // A pong must carry the payload of the ping it answers.
                    socket->sendFrame(buffer.begin(), n, kPongFlags);
                    continue;
                }
                if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG) {
                    // Nothing left to do, since Received() has already noted the arrival.
                    continue;
                }
                // Collects fragments until FIN. Control frames arriving in between were handled
                // above and leave the partial message untouched.
                message.append(buffer.begin(), static_cast<std::size_t>(n));
                // The payload limit on the socket covers single frames only. Two fragments of 600
                // KiB each pass there, but their sum of 1200 KiB is stopped here.
                if (message.size() > static_cast<std::size_t>(kMaxMessageSize)) {
                    reason = "message larger than 1 MiB";
                    break;
                }
                if ((flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0) {
                    dispatch(message, epoch);
                    message.clear();
                }
            }
        } catch (const Poco::Exception& e) {
            reason = "WebSocket error: " + e.displayText();
        } catch (const std::exception& e) {
            // An exception from a change handler also ends up here and thus ends the connection.
            reason = std::string("WebSocket error: ") + e.what();
        }
        if (reason.empty()) {
            return;  // closed on purpose
        }
        FailureHandler onFailure;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An error caused by close() arrives with an outdated epoch and is dropped.
            if (epoch != epoch_ || failed_) {
                return;
            }
            failed_ = true;
            handlers_.clear();
            closeSocket();
            // Copied so that it can be called after unlocking; the handler may then call open() or
            // close() without blocking on mutex_.
            onFailure = onFailure_;
        }
        logger_->info(serviceName_ + ": " + reason);
        if (onFailure) {
            onFailure(reason);
        }
    }

    // Finds the handler for one complete message. Messages that are no JSON object or carry no
    // textual subscriptionId are logged and skipped, and the connection stays up.
    void dispatch(const std::string& text, unsigned epoch) {
        std::shared_ptr<zulutil::JsonObject> message;
        try {
            message = zulutil::JsonFactory::parseObject(text);
        } catch (const std::exception& e) {
            logger_->error(serviceName_ + ": WebSocket message is not a JSON object: " + e.what());
            return;
        }
        if (!message->isString("subscriptionId")) {
            logger_->error(serviceName_ + ": WebSocket message without subscriptionId");
            return;
        }
        const std::string id = message->getString("subscriptionId");
        // A refusal by the service is only logged: the change handler is not called and remains
        // registered.
        if (message->isString("event") && message->getString("event") == "error") {
            logger_->error(serviceName_ + ": subscription " + id + " refused: " +
                           (message->isString("message") ? message->getString("message") : std::string()));
            return;
        }
        ChangeHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = handlers_.find(id);
            // Covers messages still under way when their subscription was removed or the
            // connection closed.
            if (epoch != epoch_ || it == handlers_.end()) {
                return;
            }
            // A copy, because unsubscribe() may erase the entry while the handler is running.
            handler = it->second;
        }
        handler(message);
    }

    const std::string serviceName_;
    std::shared_ptr<zulutil::ILogger> logger_;
    std::mutex mutex_;  // guards everything below and every frame sent
    Endpoint endpoint_;
    FailureHandler onFailure_;
    bool failed_ = false;
    // Number of the connection generation. A reader started at 3 stops once close() has made it 4.
    unsigned epoch_ = 0;
    std::shared_ptr<Poco::Net::WebSocket> socket_;
    std::shared_ptr<ReaderWakeUp> wakeUp_;  // of the current reader
    std::map<std::string, ChangeHandler> handlers_;
    std::thread reader_;
};

}  // namespace

DefaultWebsocketManagerFactory::DefaultWebsocketManagerFactory(std::shared_ptr<zulutil::ILogger> logger)
    : logger_(logger ? std::move(logger)
                     : std::shared_ptr<zulutil::ILogger>(
                           zulutil::LoggerFactory::getDefaultLoggerFactory()->createLogger("WebsocketManager"))) {}

DefaultWebsocketManagerFactory::~DefaultWebsocketManagerFactory() { stopAndClearAll(); }

std::shared_ptr<IWebsocketManager> DefaultWebsocketManagerFactory::getWebsocketManager(const std::string& serviceName) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Inserts an empty slot for a new name and fills it under the same lock, so concurrent callers
    // get the same manager.
    auto& manager = managers_[serviceName];
    if (!manager) {
        manager = std::make_shared<PocoWebsocketManager>(serviceName, logger_);
    }
    return manager;
}

void DefaultWebsocketManagerFactory::stopAndClearAll() {
    std::map<std::string, std::shared_ptr<IWebsocketManager>> managers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptied under the lock but closed outside it: close() waits for the reader, whose
        // running handler may be asking this factory for a manager.
        managers.swap(managers_);
    }
    for (auto& [name, manager] : managers) {
        manager->close();
    }
}

void DefaultWebsocketManagerFactory::stopAndClear(const std::string& serviceName) {
    std::shared_ptr<IWebsocketManager> manager;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = managers_.find(serviceName);
        if (it == managers_.end()) {
            return;
        }
        manager = it->second;
        // A later getWebsocketManager() for this name creates a new manager; holders of the old
        // one keep it, closed.
        managers_.erase(it);
    }
    manager->close();
}

}  // namespace zul
