/*
 * Runs one MQTT v5 connection on a network thread of its own and turns libmosquitto's callbacks
 * into handler calls. `Create` checks the settings, prepares the library client and starts the
 * thread, which sleeps until `Connect` moves the phase on. Requests go out on the caller's thread
 * and leave their tag in a pending map under the packet id; the matching acknowledgement, or the
 * end of the connection, takes the tag out again and reports the outcome. `mutex_` guards the
 * phase and the pending maps, `callbackMutex_` is held while a handler runs, and a thread needing
 * both takes `callbackMutex_` first. The phase never goes back, so one client serves at most one
 * connection.
 */
#include "zeo_connector/MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "TpmTlsContext.h"
#include "hvl_logging/HVLLogging.h"

namespace zeo_connector {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// How long `Stop` waits for the network thread before it detaches it.
constexpr std::chrono::seconds kStopWait{5};
// From 0x80 up, an MQTT v5 reason code means failure. `OnPublish` uses the same limit as
// `OnSubscribe`.
constexpr int kSubAckRefusedFrom = 0x80;
// Room for the fixed header, topic, packet id and properties of a PUBLISH around the
// largest payload accepted: our topics and properties take a few hundred bytes.
constexpr std::size_t kPublishOverheadBytes = std::size_t{8} * 1024;
constexpr std::size_t kMqttMaxPacketBytes = 268435455;  // largest remaining length MQTT can encode
// Together with the 50 ms below this gives the closing DISCONNECT at most about one second to go
// out (20 passes of 50 ms), well inside `kStopWait`.
constexpr int kDisconnectLoops = 20;
constexpr int kDisconnectLoopMs = 50;

// The largest packet the broker may send us. The broker drops larger publishes instead of
// sending them, so a huge message never reaches this process's memory.
std::uint32_t MaximumPacketSize(std::size_t maxPayloadBytes) {
    // With the default payload limit: 262144 + 8192 = 270336 bytes. The cap also keeps the result
    // within 32 bits for the cast.
    return static_cast<std::uint32_t>(std::min(maxPayloadBytes + kPublishOverheadBytes, kMqttMaxPacketBytes));
}

void InitLibraryOnce() {
    // mosquitto_lib_init must come before other library calls and is not thread-safe, while
    // several clients may be set up at the same time.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

struct MosquittoDeleter {
    void operator()(mosquitto* mosq) const { mosquitto_destroy(mosq); }
};
struct PropertiesDeleter {
    // The library wants the address of the list pointer so that it can null it; the by-value
    // parameter provides one.
    void operator()(mosquitto_property* properties) const { mosquitto_property_free_all(&properties); }
};
using PropertiesPtr = std::unique_ptr<mosquitto_property, PropertiesDeleter>;

// A secret string that is wiped when it goes out of scope.
struct Secret {
    std::string value;
    ~Secret() {
        // A plain memset on a buffer about to be freed may be optimised away; explicit_bzero may
        // not.
        if (!value.empty()) explicit_bzero(value.data(), value.size());
    }
};

// Line 1: user name, line 2: password. Read here only; never logged.
bool ReadCredentials(const std::string& path, std::string& user, Secret& password) {
    std::ifstream file(path);
    if (!file) return false;
    // A missing second line leaves the password empty, which is accepted: only the user name is
    // required.
    std::getline(file, user);
    std::getline(file, password.value);
    // std::getline removes the line feed but leaves the carriage return of a CRLF file, so
    // "user\r" has to become "user" here.
    for (std::string* text : {&user, &password.value}) {
        while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
    }
    return !user.empty();
}

// CONNACK refusals that mean "not now": the broker works but takes no connection at the
// moment, so a later attempt may succeed.
bool RefusedForNow(int reasonCode) {
    // The answer decides only how `OnConnect` logs the refusal. Each refusal ends this client's
    // connection with eConnectionFailed, whatever its code.
    switch (reasonCode) {
        case MQTT_RC_SERVER_UNAVAILABLE:
        case MQTT_RC_SERVER_BUSY:
        case MQTT_RC_QUOTA_EXCEEDED:
        case MQTT_RC_CONNECTION_RATE_EXCEEDED:
            return true;
        default:
            return false;
    }
}

bool NamesAnotherServer(int reasonCode) {
    return reasonCode == MQTT_RC_USE_ANOTHER_SERVER || reasonCode == MQTT_RC_SERVER_MOVED;
}

// The Server Reference of a CONNACK, fit for one log line: printable ASCII only, at most
// 256 characters; "none" when the broker sent none.
std::string ServerReference(const mosquitto_property* properties) {
    constexpr std::size_t kMaxShown = 256;
    char* value = nullptr;
    // On success the library hands out a copy that the caller must free; without the property it
    // returns null.
    if (mosquitto_property_read_string(properties, MQTT_PROP_SERVER_REFERENCE, &value, false) == nullptr ||
        value == nullptr) {
        return "none";
    }
    std::string shown;
    for (const char* c = value; *c != '\0' && shown.size() < kMaxShown; ++c) {
        shown += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    }
    free(value);  // NOLINT(cppcoreguidelines-no-malloc): allocated by libmosquitto with malloc
    return shown;
}

// Sorts library errors by what the caller can do: no connection, a request that is itself
// unacceptable, or anything else as a protocol error.
PubSubReqStatus StatusOf(int rc) {
    switch (rc) {
        case MOSQ_ERR_SUCCESS:
            return PubSubReqStatus::eSuccess;
        case MOSQ_ERR_NO_CONN:
        case MOSQ_ERR_CONN_LOST:
            return PubSubReqStatus::eDisconnected;
        case MOSQ_ERR_INVAL:
        case MOSQ_ERR_PAYLOAD_SIZE:
        case MOSQ_ERR_MALFORMED_UTF8:
        case MOSQ_ERR_OVERSIZE_PACKET:
        case MOSQ_ERR_QOS_NOT_SUPPORTED:
            return PubSubReqStatus::eBadParameter;
        default:
            return PubSubReqStatus::eMqttProtocolError;
    }
}

}  // namespace

// Must be owned by a shared_ptr, because the network thread holds a second reference to it. No
// handler is called with `mutex_` held, so a handler may publish or subscribe through the same
// client.
class MqttClient::Impl : public std::enable_shared_from_this<MqttClient::Impl> {
public:
    Impl(const ZeoConnectorSettings& settings, BrokerEndpoint endpoint, std::string clientId, Handlers handlers,
         MqttSession session)
        : settings_(settings),
          endpoint_(std::move(endpoint)),
          clientId_(std::move(clientId)),
          handlers_(std::move(handlers)),
          session_(session) {}

    // While the network thread runs, its own reference keeps this from being reached. It also runs
    // after a failed `Setup`, when there is no thread and `Stop` returns early.
    ~Impl() { Stop(); }

    // Kept apart from the constructor because it can fail and because shared_from_this works only
    // once a shared_ptr owns the object. The thread is started last, so no failure return leaves
    // one running.
    bool Setup(std::string& error) {
        InitLibraryOnce();
        // The broker finds a kept session by its client id, so without a fixed id there would be
        // nothing to resume.
        if (!session_.cleanStart && clientId_.empty()) {
            error = "a session without clean start needs a client id";
            return false;
        }
        // `this` comes back as the `object` argument of the static callbacks, which cast it to
        // Impl again.
        mosq_.reset(mosquitto_new(clientId_.c_str(), session_.cleanStart, this));
        if (!mosq_) {
            error = "mosquitto_new failed";
            return false;
        }
        // Has to be set before connecting: the library speaks MQTT 3.1.1 by default, which has no
        // properties or session expiry.
        mosquitto_int_option(mosq_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Key agreement messages are small and each waits for its acknowledgement: without
        // this, Nagle's algorithm holds them back on the socket for tens of milliseconds.
        mosquitto_int_option(mosq_.get(), MOSQ_OPT_TCP_NODELAY, 1);
        // Tells the library that several threads use this client although the loop is run here and
        // not by mosquitto_loop_start. Requests from other threads are then queued for the network
        // thread to write.
        mosquitto_threaded_set(mosq_.get(), true);
        if (endpoint_.tls) {
            const bool tpmKey = !settings_.tpmKey.empty();
            if (tpmKey && !UseTpmClientKey(mosq_.get(), settings_, endpoint_.host, error)) {
                return false;
            }
            // With the TPM's key the certificate and key are already in the caller-made context.
            const char* cert = settings_.certFile.empty() || tpmKey ? nullptr : settings_.certFile.c_str();
            // Unset paths are passed as null, not as empty strings, which the library would take
            // for file names. It accepts a certificate and a key only as a pair.
            const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
            // Each step runs only if the one before succeeded, so `rc` names the first failure.
            // The 1 demands verification of the broker's certificate, and insecure = false keeps
            // the check that the certificate matches the host name.
            int rc = mosquitto_tls_set(mosq_.get(), settings_.caFile.c_str(), nullptr, cert, key, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_.get(), 1, "tlsv1.2", nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_.get(), false);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
                return false;
            }
        } else if (!settings_.caFile.empty() || !settings_.certFile.empty()) {
            // Only a warning: set-up continues and the connection is made without TLS.
            HVLLogging::LogWarning(
                "ZeoConnector: TLS files are configured but the broker URL is mqtt://; they are not used");
        }
        if (!settings_.credentialsFile.empty()) {
            std::string user;
            // Wiped at the end of this block, on the failure returns too.
            Secret password;
            if (!ReadCredentials(settings_.credentialsFile, user, password)) {
                error = "credentials file holds no user name";
                return false;
            }
            if (!endpoint_.tls) HVLLogging::LogWarning("ZeoConnector: broker credentials are sent without TLS");
            // An empty password is passed as null, so the CONNECT carries a user name and no
            // password field.
            const int rc = mosquitto_username_pw_set(mosq_.get(), user.c_str(),
                                                     password.value.empty() ? nullptr : password.value.c_str());
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("setting the broker credentials failed: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        // All callbacks are in place before the thread exists. They run inside mosquitto_loop,
        // which is called only from `Run`, and therefore on the network thread.
        mosquitto_connect_v5_callback_set(mosq_.get(), &Impl::OnConnect);
        mosquitto_disconnect_v5_callback_set(mosq_.get(), &Impl::OnDisconnect);
        mosquitto_publish_v5_callback_set(mosq_.get(), &Impl::OnPublish);
        mosquitto_subscribe_v5_callback_set(mosq_.get(), &Impl::OnSubscribe);
        mosquitto_unsubscribe_v5_callback_set(mosq_.get(), &Impl::OnUnsubscribe);
        mosquitto_message_v5_callback_set(mosq_.get(), &Impl::OnMessage);
        // The thread keeps the client alive: a stop that cannot wait for a hanging TCP
        // connect leaves the thread to finish on its own, delivering nothing more.
        thread_ = std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "zeoNetwork");
            self->Run();
            // Set under the lock so that `Stop`, waiting on `exited_`, cannot miss the change
            // between its check and its sleep.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->exited_ = true;
            self->wake_.notify_all();
        });
        return true;
    }

    // Only hands the request to the network thread. As the phase never returns to eIdle, a second
    // call gives false even after the connection has ended; a new attempt needs a new client.
    bool Connect() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ != Phase::eIdle || stopRequested_) return false;
        phase_ = Phase::eConnectRequested;
        wake_.notify_all();
        return true;
    }

    bool Connected() const { return connected_.load(); }

    PubSubRequestResult Publish(const std::string& topic, const std::vector<unsigned char>& payload,
                                const std::string& contentType, std::uint32_t expiry, bool atLeastOnce,
                                const std::string& tag) {
        PubSubRequestResult result;
        // Counted before any check, so a refused request uses up a message id too.
        result.messageId = ++requestCounter_;
        // A publish topic may not contain the wildcards + and #. The size limit also keeps the
        // cast to int further down in range.
        if (topic.empty() || mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
            payload.size() > static_cast<std::size_t>(MQTT_MAX_PAYLOAD)) {
            result.status = PubSubReqStatus::eBadParameter;
            return result;
        }
        mosquitto_property* raw = nullptr;
        if (!contentType.empty() &&
            mosquitto_property_add_string(&raw, MQTT_PROP_CONTENT_TYPE, contentType.c_str()) != MOSQ_ERR_SUCCESS) {
            // Adding a property may fail after the list was begun, and nothing owns the list until
            // `properties` takes it.
            mosquitto_property_free_all(&raw);
            result.status = PubSubReqStatus::eBadParameter;
            return result;
        }
        // For 0 the property is left out altogether, and the message then does not expire.
        if (expiry != 0) mosquitto_property_add_int32(&raw, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry);
        PropertiesPtr properties(raw);
        // Held across the library call so that an acknowledgement arriving at once on the
        // network thread finds the request already recorded.
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the same lock with which `EndConnection` clears the flag and empties the
        // pending maps: a request is either recorded in time to be failed there, or refused here.
        // Between `Connect` and the broker's acceptance the answer is eDisconnected; eNotStarted
        // means `Connect` was never called.
        if (!connected_) {
            result.status = phase_ == Phase::eIdle ? PubSubReqStatus::eNotStarted : PubSubReqStatus::eDisconnected;
            return result;
        }
        int mid = 0;
        const int rc = mosquitto_publish_v5(mosq_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), atLeastOnce ? 1 : 0, false, properties.get());
        result.status = StatusOf(rc);
        result.requestId = static_cast<std::uint16_t>(mid);
        // A QoS 0 publish is not recorded because no acknowledgement will come for it: its tag is
        // never reported, neither as done nor as failed.
        if (rc == MOSQ_ERR_SUCCESS && atLeastOnce) pendingPublishes_[mid] = tag;
        if (rc != MOSQ_ERR_SUCCESS)
            HVLLogging::LogError(HVLLogEntry("ZeoConnector: publish to ")
                                 << topic << " failed: " << mosquitto_strerror(rc));
        return result;
    }

    // Checks shared by subscribe and unsubscribe (mutex_ held): a valid filter and a live
    // connection. The status of a refused request, none when it may go out.
    std::optional<PubSubReqStatus> FilterRequestRefusal(const std::string& filter) const {
        // Unlike a publish topic, a filter may hold wildcards in their proper places: "a/#"
        // passes, "a/#/b" does not. This check comes first, so a bad filter is reported as such
        // even without a connection.
        if (filter.empty() || mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS) {
            return PubSubReqStatus::eBadParameter;
        }
        if (!connected_) {
            return phase_ == Phase::eIdle ? PubSubReqStatus::eNotStarted : PubSubReqStatus::eDisconnected;
        }
        return std::nullopt;
    }

    PubSubRequestResult Subscribe(const std::string& filter, bool atLeastOnce, const std::string& tag) {
        PubSubRequestResult result;
        result.messageId = ++requestCounter_;
        // Held until the tag is stored, for the same reason as in `Publish`: the SUBACK may arrive
        // on the network thread before this method returns.
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto refusal = FilterRequestRefusal(filter)) {
            result.status = *refusal;
            return result;
        }
        int mid = 0;
        // Retained messages are never asked for: a message is acted on when it is published,
        // not again at every later subscription (a retained DH0 would wipe the store anew).
        const int rc = mosquitto_subscribe_v5(mosq_.get(), &mid, filter.c_str(), atLeastOnce ? 1 : 0,
                                              MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
        result.status = StatusOf(rc);
        result.requestId = static_cast<std::uint16_t>(mid);
        if (rc == MOSQ_ERR_SUCCESS) pendingSubscribes_[mid] = tag;
        return result;
    }

    // Follows the pattern of `Subscribe`: count, check and send, then record the tag under the
    // lock so that the UNSUBACK finds it.
    PubSubRequestResult Unsubscribe(const std::string& filter, const std::string& tag) {
        PubSubRequestResult result;
        result.messageId = ++requestCounter_;
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto refusal = FilterRequestRefusal(filter)) {
            result.status = *refusal;
            return result;
        }
        int mid = 0;
        const int rc = mosquitto_unsubscribe_v5(mosq_.get(), &mid, filter.c_str(), nullptr);
        result.status = StatusOf(rc);
        result.requestId = static_cast<std::uint16_t>(mid);
        if (rc == MOSQ_ERR_SUCCESS) pendingUnsubscribes_[mid] = tag;
        return result;
    }

    // The order matters: first the flag, which stops new deliveries, then the wait for a handler
    // already running, then the wait for the thread to exit.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first call queues a DISCONNECT; later calls just wait, or return if the
            // thread is already gone.
            const bool first = !stopRequested_;
            stopRequested_ = true;
            // Reaches the thread in either of its two waits in `Run`: before a connect request,
            // and after the connection has ended.
            wake_.notify_all();
            // The network thread may sleep in the loop until the next keep-alive: queuing
            // the DISCONNECT wakes it, and it sends the packet and ends at once.
            if (first && socketOpen_ && phase_ != Phase::eEnded)
                mosquitto_disconnect_v5(mosq_.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        }
        // No thread: `Setup` failed before starting one, or an earlier call has already joined or
        // detached it.
        if (!thread_.joinable()) return;
        // Must be tested before `callbackMutex_` is locked: inside a handler this thread already
        // holds it, and a thread cannot join itself. After the detach the thread's own reference
        // keeps the object alive until `Run` returns.
        if (thread_.get_id() == std::this_thread::get_id()) {
            HVLLogging::LogError("ZeoConnector: Stop called from a connector callback");
            thread_.detach();
            return;
        }
        // Waits for a handler still running; none starts after this.
        { std::lock_guard<std::mutex> delivering(callbackMutex_); }
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate, not the wake-up, decides the result, so spurious wake-ups do no harm.
        // Once `exited_` is set the thread has nothing left to do and the join is short.
        if (wake_.wait_for(lock, kStopWait, [this] { return exited_; })) {
            lock.unlock();
            thread_.join();
        } else {
            lock.unlock();
            HVLLogging::LogWarning("ZeoConnector: network thread still connecting; it ends on its own");
            thread_.detach();
        }
    }

private:
    // Moves forward only: eIdle, eConnectRequested, eConnecting, then eConnected or, if the
    // attempt fails, straight to eEnded. Only `EndConnection` sets eEnded.
    enum class Phase { eIdle, eConnectRequested, eConnecting, eConnected, eEnded };

    // The network thread: waits for the connect request, connects, then serves the
    // connection until it ends or a stop is requested.
    void Run() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is tested before sleeping, so a `Connect` made before the thread got
            // here is not lost. If a stop was requested as well, the stop wins.
            wake_.wait(lock, [this] { return stopRequested_ || phase_ == Phase::eConnectRequested; });
            if (stopRequested_) return;
            phase_ = Phase::eConnecting;
        }
        HVLLogging::LogInfo(HVLLogEntry("ZeoConnector: connecting to ")
                            << (endpoint_.tls ? "mqtts://" : "mqtt://") << endpoint_.host << ":" << endpoint_.port
                            << " as " << clientId_);
        // Taken before the blocking connect call, whose duration therefore counts: with the
        // default 30 s, a connect that takes 4 s leaves 26 s for the CONNACK.
        const auto deadline = std::chrono::steady_clock::now() + settings_.connectTimeout;
        mosquitto_property* raw = nullptr;
        mosquitto_property_add_int32(&raw, MQTT_PROP_MAXIMUM_PACKET_SIZE, MaximumPacketSize(settings_.maxPayloadBytes));
        // Without this property MQTT v5 ends the session together with the connection, which is
        // what 0 asks for.
        if (session_.expirySeconds != 0)
            mosquitto_property_add_int32(&raw, MQTT_PROP_SESSION_EXPIRY_INTERVAL, session_.expirySeconds);
        PropertiesPtr properties(raw);
        // Blocks until the TCP connection is made or fails. Success does not mean that the broker
        // accepted the client; that is known only when `OnConnect` runs.
        int rc = mosquitto_connect_bind_v5(mosq_.get(), endpoint_.host.c_str(), endpoint_.port,
                                           settings_.keepAliveSeconds, nullptr, properties.get());
        if (rc == MOSQ_ERR_SUCCESS) {
            // A `Stop` that came earlier saw `socketOpen_` false and queued no DISCONNECT. The
            // loop condition below then sees its flag, and the branch after the loop sends the
            // DISCONNECT.
            std::lock_guard<std::mutex> lock(mutex_);
            socketOpen_ = true;  // from now on Stop wakes the loop through a disconnect
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            // MOSQ_ERR_ERRNO says only that the cause is in errno, so the system's text is logged
            // for it.
            HVLLogging::LogError(HVLLogEntry("ZeoConnector: connecting to the broker failed: ")
                                 << (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc)));
            EndConnection(PubSubConnectionState::eConnectionFailed);
        }
        // `rc` also serves as the exit signal: the branches below set an error code to leave the
        // loop. It is still MOSQ_ERR_SUCCESS afterwards only if a stop ended the loop.
        while (rc == MOSQ_ERR_SUCCESS && !StopRequested()) {
            rc = mosquitto_loop(mosq_.get(), LoopTimeoutMs(deadline), 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                // After `Stop` has queued its DISCONNECT, the loop ending with an error is
                // expected and not logged.
                if (!StopRequested()) {
                    HVLLogging::LogError(HVLLogEntry("ZeoConnector: broker connection ended: ")
                                         << (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc)));
                }
                // `OnDisconnect` may already have reported the end during this same pass; then
                // this call does nothing. `connectedEver_` decides the state because `connected_`
                // may have been cleared by then.
                EndConnection(connectedEver_ ? PubSubConnectionState::eConnectionLost
                                             : PubSubConnectionState::eConnectionFailed);
            } else if (!connected_ && !Ended() && std::chrono::steady_clock::now() > deadline) {
                HVLLogging::LogError("ZeoConnector: no answer from the broker in time");
                EndConnection(PubSubConnectionState::eConnectionFailed);
                // Leaves the loop and skips the closing DISCONNECT below.
                rc = MOSQ_ERR_CONN_LOST;
            } else if (Ended()) {
                rc = MOSQ_ERR_CONN_REFUSED;  // refused by CONNACK; nothing more to serve
            }
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            // Stop requested on a live connection: say goodbye properly.
            mosquitto_disconnect_v5(mosq_.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
            // Keeps the loop going so that the queued packet is really written; it ends early once
            // the library reports the connection closed.
            for (int i = 0;
                 i < kDisconnectLoops && mosquitto_loop(mosq_.get(), kDisconnectLoopMs, 1) == MOSQ_ERR_SUCCESS; ++i) {}
        }
        // Whatever ended the connection, the thread stays here until `Stop`, so `exited_` is never
        // set without a stop request. Clearing `connected_` matters after a stop on a live
        // connection, where `EndConnection` may not have run.
        std::unique_lock<std::mutex> lock(mutex_);
        connected_ = false;
        wake_.wait(lock, [this] { return stopRequested_; });
    }

    // How long one pass of the loop may sleep. Traffic, a request from another thread and
    // Stop (through its disconnect) wake it at once, and libmosquitto shortens the wait to
    // its next keep-alive ping, so an idle connection sleeps until then. Only the wait for
    // CONNACK is bounded, by the connect time-out.
    int LoopTimeoutMs(std::chrono::steady_clock::time_point connectDeadline) const {
        // At least one second, even for a keep-alive setting of 0 or less; the default 30 gives
        // 30000 ms.
        const auto idle = std::chrono::milliseconds(std::chrono::seconds(std::max(settings_.keepAliveSeconds, 1)));
        if (connected_) return static_cast<int>(idle.count());
        // Rounded up, so that the last fraction of a millisecond becomes a 1 ms wait and not a run
        // of passes with 0.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - std::chrono::steady_clock::now());
        // Past the deadline `left` is negative and becomes 0, so the loop returns at once and
        // `Run` sees the time-out. Passed on as it is, a negative value would select the library's
        // default wait of one second.
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, idle.count()));
    }

    // Runs one handler unless a stop was requested; Stop waits for a running one.
    template <typename Call>
    void Deliver(Call&& call) {
        // Locked before the stop flag is read. `Stop` sets the flag and then takes this mutex, so
        // either it waits for the handler or the handler is not started; the reverse order here
        // would let one start after `Stop` had gone past.
        std::lock_guard<std::mutex> delivering(callbackMutex_);
        if (StopRequested()) return;
        call();
    }

    // Locks `mutex_`, which is not recursive: never call this or `Ended` with it held.
    bool StopRequested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopRequested_;
    }

    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return phase_ == Phase::eEnded;
    }

    // Reports the end of the connection once: every outstanding request fails first,
    // then the connection state follows. Nothing is reported after a requested stop.
    void EndConnection(PubSubConnectionState state) {
        // Filled under the lock and worked off after it is released, so that a handler told of a
        // failure can call back into the client.
        std::map<int, std::string> publishes;
        std::map<int, std::string> subscribes;
        std::map<int, std::string> unsubscribes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first caller decides the reported state; later calls for the same end return
            // here.
            if (phase_ == Phase::eEnded) return;
            phase_ = Phase::eEnded;
            // Cleared in the same locked section that empties the maps, so no request can be
            // recorded after they were taken.
            connected_ = false;
            if (stopRequested_) return;
            publishes.swap(pendingPublishes_);
            subscribes.swap(pendingSubscribes_);
            unsubscribes.swap(pendingUnsubscribes_);
        }
        Deliver([&] {
            for (auto& [mid, tag] : publishes)
                if (handlers_.publishDone) handlers_.publishDone(static_cast<std::uint16_t>(mid), tag, false);
            // The status 0 passed here equals kSubscriptionGranted; only the false after it tells
            // the handler that the subscription failed.
            for (auto& [mid, tag] : subscribes)
                if (handlers_.subscribeDone) handlers_.subscribeDone(static_cast<std::uint16_t>(mid), tag, 0, false);
            for (auto& [mid, tag] : unsubscribes)
                if (handlers_.unsubscribeDone) handlers_.unsubscribeDone(static_cast<std::uint16_t>(mid), tag, false);
            if (handlers_.connectionState) handlers_.connectionState(state);
        });
    }

    // Looks up and removes the tag in one locked step, so a request is answered either by its
    // acknowledgement or by `EndConnection`, never by both. Returns nothing for an id that was not
    // recorded, such as that of a QoS 0 publish, or was already taken. The member pointer selects
    // one of the three maps.
    static std::optional<std::string> TakePending(Impl& self, std::map<int, std::string> Impl::*pending, int mid) {
        std::lock_guard<std::mutex> lock(self.mutex_);
        auto& map = self.*pending;
        auto it = map.find(mid);
        if (it == map.end()) return std::nullopt;
        std::string tag = std::move(it->second);
        map.erase(it);
        return tag;
    }

    static void OnConnect(mosquitto* mosq, void* object, int reasonCode, int flags,
                          const mosquitto_property* properties) {
        auto& self = *static_cast<Impl*>(object);
        if (reasonCode == 0) {
            {
                // The state changes before the handler is told, so the handler can subscribe or
                // publish straight away. A CONNACK that finds the connection already ended is
                // ignored.
                std::lock_guard<std::mutex> lock(self.mutex_);
                if (self.phase_ != Phase::eConnecting) return;
                self.phase_ = Phase::eConnected;
                self.connected_ = true;
                self.connectedEver_ = true;
            }
            // Bit 0 of the CONNACK flags: the broker resumed the session it kept for this id.
            HVLLogging::LogInfo(std::string("ZeoConnector: connected to the broker") +
                                ((flags & 1) != 0 ? ", session resumed" : ""));
            self.Deliver([&] {
                if (self.handlers_.connectionState) self.handlers_.connectionState(PubSubConnectionState::eConnected);
            });
            return;
        }
        if (RefusedForNow(reasonCode)) {
            // Expected of a broker under load; the owner's retry waits grow and spread.
            HVLLogging::LogWarning(HVLLogEntry("ZeoConnector: broker refused the connection: ")
                                   << mosquitto_reason_string(reasonCode) << " (" << reasonCode
                                   << "), not now: tried again after a growing wait");
        } else if (NamesAnotherServer(reasonCode)) {
            HVLLogging::LogError(HVLLogEntry("ZeoConnector: broker refused the connection: ")
                                 << mosquitto_reason_string(reasonCode) << " (" << reasonCode
                                 << "), server reference: " << ServerReference(properties));
        } else {
            HVLLogging::LogError(HVLLogEntry("ZeoConnector: broker refused the connection: ")
                                 << mosquitto_reason_string(reasonCode) << " (" << reasonCode << ")");
        }
        // Reported before the disconnect call, so that an `OnDisconnect` caused by it finds the
        // phase at eEnded and cannot report a second state. The phase also makes `Run` leave its
        // loop.
        self.EndConnection(PubSubConnectionState::eConnectionFailed);
        mosquitto_disconnect(mosq);
    }

    static void OnDisconnect(mosquitto* /*mosq*/, void* object, int reasonCode,
                             const mosquitto_property* /*properties*/) {
        auto& self = *static_cast<Impl*>(object);
        // The end of a connection that `Stop` closed is neither logged as an error nor reported.
        if (self.StopRequested()) return;
        HVLLogging::LogError(HVLLogEntry("ZeoConnector: disconnected from the broker, reason ") << reasonCode);
        self.EndConnection(self.connectedEver_ ? PubSubConnectionState::eConnectionLost
                                               : PubSubConnectionState::eConnectionFailed);
    }

    static void OnPublish(mosquitto* /*mosq*/, void* object, int mid, int reasonCode,
                          const mosquitto_property* /*properties*/) {
        auto& self = *static_cast<Impl*>(object);
        auto tag = TakePending(self, &Impl::pendingPublishes_, mid);
        if (!tag) return;
        // Codes below 0x80 count as accepted even when not 0: 0x10 (no matching subscribers) gives
        // true, 0x87 (not authorized) gives false.
        const bool accepted = reasonCode < kSubAckRefusedFrom;
        if (!accepted)
            HVLLogging::LogWarning(HVLLogEntry("ZeoConnector: broker refused publish ")
                                   << mid << ": " << mosquitto_reason_string(reasonCode));
        self.Deliver([&] {
            if (self.handlers_.publishDone) self.handlers_.publishDone(static_cast<std::uint16_t>(mid), *tag, accepted);
        });
    }

    static void OnSubscribe(mosquitto* /*mosq*/, void* object, int mid, int count, const int* granted,
                            const mosquitto_property* /*properties*/) {
        auto& self = *static_cast<Impl*>(object);
        auto tag = TakePending(self, &Impl::pendingSubscribes_, mid);
        if (!tag) return;
        SubscriptionStatus status = kSubscriptionGranted;
        // An acknowledgement without any code is reported as refused with 0x80, not taken as
        // granted.
        if (count < 1 || granted == nullptr) {
            status = static_cast<SubscriptionStatus>(MQTT_RC_UNSPECIFIED);
        } else if (granted[0] >= kSubAckRefusedFrom) {
            status = static_cast<SubscriptionStatus>(granted[0]);
            HVLLogging::LogWarning(HVLLogEntry("ZeoConnector: broker refused subscription ")
                                   << mid << ": " << mosquitto_reason_string(granted[0]));
        }
        // The final true means that the broker answered, even if it refused; false comes only from
        // `EndConnection`.
        self.Deliver([&] {
            if (self.handlers_.subscribeDone)
                self.handlers_.subscribeDone(static_cast<std::uint16_t>(mid), *tag, status, true);
        });
    }

    static void OnUnsubscribe(mosquitto* /*mosq*/, void* object, int mid, const mosquitto_property* /*properties*/) {
        auto& self = *static_cast<Impl*>(object);
        // This callback receives no reason code, so each UNSUBACK that matches a recorded request
        // is reported as success.
        auto tag = TakePending(self, &Impl::pendingUnsubscribes_, mid);
        self.Deliver([&] {
            if (tag && self.handlers_.unsubscribeDone)
                self.handlers_.unsubscribeDone(static_cast<std::uint16_t>(mid), *tag, true);
        });
    }

    static void OnMessage(mosquitto* /*mosq*/, void* object, const mosquitto_message* message,
                          const mosquitto_property* properties) {
        auto& self = *static_cast<Impl*>(object);
        if (message == nullptr || message->topic == nullptr || message->payloadlen < 0) return;
        const auto size = static_cast<std::size_t>(message->payloadlen);
        if (message->retain) {  // a broker that ignores the subscription's retain handling
            HVLLogging::LogWarning(HVLLogEntry("ZeoConnector: dropped a retained message on ") << message->topic);
            return;
        }
        // Still needed beside the packet limit given to the broker, which leaves room for
        // overhead: with the defaults a payload of 262145 bytes fits into the allowed 270336 but
        // is dropped here. A payload of exactly the limit passes.
        if (size > self.settings_.maxPayloadBytes) {
            HVLLogging::LogWarning(HVLLogEntry("ZeoConnector: dropped a message of ")
                                   << size << " bytes on " << message->topic << " (limit "
                                   << self.settings_.maxPayloadBytes << ")");
            return;
        }
        std::string contentType;
        // Stays null when the sender set no content type; free accepts null, so both cases share
        // the call below.
        char* value = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_CONTENT_TYPE, &value, false) != nullptr &&
            value != nullptr) {
            contentType = value;
        }
        free(value);
        const auto* bytes = static_cast<const unsigned char*>(message->payload);
        // Copied because the library frees the message after this callback. An empty payload may
        // come as a null pointer, which with size 0 still forms a valid empty range.
        std::vector<unsigned char> payload(bytes, bytes + size);
        self.Deliver([&] {
            if (self.handlers_.message) self.handlers_.message(message->topic, std::move(payload), contentType);
        });
    }

    // The members from here to `session_` are set in the constructor and not changed afterwards,
    // so both sides read them without a lock.
    ZeoConnectorSettings settings_;
    BrokerEndpoint endpoint_;
    std::string clientId_;
    Handlers handlers_;
    MqttSession session_;
    std::unique_ptr<mosquitto, MosquittoDeleter> mosq_;
    std::thread thread_;
    std::mutex callbackMutex_;  // held while a handler runs
    mutable std::mutex mutex_;  // guards everything below except the atomics
    std::condition_variable wake_;
    Phase phase_ = Phase::eIdle;
    bool stopRequested_ = false;
    bool socketOpen_ = false;  // mosquitto_connect succeeded: the loop serves the socket
    bool exited_ = false;
    // Written only under `mutex_`; atomic so that `Connected` and the network thread can read it
    // without locking.
    std::atomic<bool> connected_{false};
    // Never goes back to false. It tells a lost connection from one that was never made.
    std::atomic<bool> connectedEver_{false};
    // Atomic because requests count themselves before they take `mutex_`.
    std::atomic<std::uint32_t> requestCounter_{0};
    // Tags of requests still waiting for the broker, by packet id; one map for each kind of
    // request.
    std::map<int, std::string> pendingPublishes_;
    std::map<int, std::string> pendingSubscribes_;
    std::map<int, std::string> pendingUnsubscribes_;
};

std::unique_ptr<MqttClient> MqttClient::Create(const ZeoConnectorSettings& settings, std::string clientId,
                                               Handlers handlers, std::string& error, MqttSession session) {
    // The assignment also clears any text left in `error` by an earlier call.
    if (error = ValidateSettings(settings); !error.empty()) return nullptr;
    auto endpoint = ParseBrokerUrl(settings.brokerUrl, error);
    if (!endpoint) return nullptr;
    auto impl = std::make_shared<Impl>(settings, *endpoint, std::move(clientId), std::move(handlers), session);
    // On failure no thread has been started, and dropping `impl` frees whatever was set up.
    if (!impl->Setup(error)) return nullptr;
    // std::make_unique cannot reach the private constructor.
    return std::unique_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Needed although Impl stops itself in its destructor: the network thread holds its own reference,
// so merely dropping `impl_` would leave the connection running.
MqttClient::~MqttClient() { Stop(); }
bool MqttClient::Connect() { return impl_->Connect(); }
bool MqttClient::Connected() const { return impl_->Connected(); }
PubSubRequestResult MqttClient::Publish(const std::string& topic, const std::vector<unsigned char>& payload,
                                        const std::string& contentType, std::uint32_t messageExpirySeconds,
                                        bool atLeastOnce, const std::string& tag) {
    return impl_->Publish(topic, payload, contentType, messageExpirySeconds, atLeastOnce, tag);
}
PubSubRequestResult MqttClient::Subscribe(const std::string& topicFilter, bool atLeastOnce, const std::string& tag) {
    return impl_->Subscribe(topicFilter, atLeastOnce, tag);
}
PubSubRequestResult MqttClient::Unsubscribe(const std::string& topicFilter, const std::string& tag) {
    return impl_->Unsubscribe(topicFilter, tag);
}
void MqttClient::Stop() { impl_->Stop(); }

}  // namespace zeo_connector
