/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which either
 * answers the client's first packet with a refusal or copies bytes to and from the broker. The
 * mode is shared under a mutex and read once per connection, so a switch affects later connections
 * and leaves running ones alone. A pipe wakes the accepting thread for shutdown, and the
 * destructor then waits for the connections still running.
 */
#include "oska_test/RefusingBrokerFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "oska_test/Network.h"

namespace oska_test {
namespace {

constexpr int kPollMs = 5000;  // a silent peer ends its connection after this long

// The time limit applies to each wait for more bytes and not to the whole read, so a slow peer
// that keeps sending is not cut off. False also covers a peer that closed halfway.
bool ReadExactly(int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0) return false;
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // A peer that has already closed must give an error here; without MSG_NOSIGNAL the SIGPIPE
        // would end the test process.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one MQTT control packet (fixed header, remaining length, body) and drops it.
bool SkipPacket(int fd) {
    unsigned char byte = 0;
    if (!ReadExactly(fd, &byte, 1)) return false;
    std::size_t length = 0;
    // The length comes in groups of 7 bits, lowest first, and a set top bit announces another
    // byte: 0xC1 0x02 gives 65 + (2 << 7) = 321. Four bytes (shifts 0, 7, 14, 21) are the most
    // that MQTT allows, so a fourth with its top bit set fails the packet.
    for (int shift = 0; shift <= 21; shift += 7) {
        if (!ReadExactly(fd, &byte, 1)) return false;
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            // The body has to be read although nobody looks at it: closing a socket with unread
            // input can reset the connection and lose the answer.
            std::vector<unsigned char> body(length);
            return length == 0 || ReadExactly(fd, body.data(), length);
        }
    }
    return false;
}

// CONNACK v5: no session present, the reason code, and the properties.
std::vector<unsigned char> Connack(std::uint8_t reasonCode, const std::string& serverReference) {
    std::vector<unsigned char> properties;
    if (!serverReference.empty()) {
        // The property is its identifier, a two-byte length with the high byte first, and the
        // text: "b:1" becomes 1c 00 03 62 3a 31.
        properties = {0x1c, static_cast<unsigned char>(serverReference.size() >> 8),
                      static_cast<unsigned char>(serverReference.size() & 0xff)};
        properties.insert(properties.end(), serverReference.begin(), serverReference.end());
    }
    // Both lengths stay below 128 for any reference a test uses: one byte each.
    if (properties.size() > 120) throw std::invalid_argument("server reference too long");
    // The second byte counts what follows it: flags, reason code, property length and the
    // properties. Six bytes of properties give 3 + 6 = 9, and a packet of 11 bytes.
    std::vector<unsigned char> packet = {0x20, static_cast<unsigned char>(3 + properties.size()), 0x00, reasonCode,
                                         static_cast<unsigned char>(properties.size())};
    packet.insert(packet.end(), properties.begin(), properties.end());
    return packet;
}

// Copies bytes both ways until either side closes or falls silent.
void Splice(int client, int broker) {
    unsigned char buffer[4096];
    for (;;) {
        pollfd ready[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
        // Gives up after 60 seconds in which neither side sent anything; traffic from one side
        // keeps both directions open.
        if (::poll(ready, 2, kPollMs * 12) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable, so bytes still buffered are forwarded before read
            // returns 0 and ends the copying.
            if ((ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(ready[i].fd, buffer, sizeof(buffer));
            if (n <= 0 || !WriteAll(ready[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}

}  // namespace

RefusingBrokerFront::RefusingBrokerFront(std::uint16_t brokerPort) : brokerPort_(brokerPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 || ::pipe(stopPipe_) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("RefusingBrokerFront: cannot listen on loopback");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and the pipe at once and a constructor that
    // throws must not leave it running.
    acceptor_ = std::thread([this] { Accept(); });
}

RefusingBrokerFront::~RefusingBrokerFront() {
    const unsigned char stop = 1;
    // A pipe with room for one byte: the write cannot fail short of a closed pipe, and the
    // acceptor is then gone already.
    if (::write(stopPipe_[1], &stop, 1) != 1) {
        ::shutdown(listener_, SHUT_RDWR);
    }
    // Joined before the connections: the acceptor is what appends to that vector, without a lock,
    // so it must have ended before the loop walks it.
    acceptor_.join();
    // Relayed connections end when their peers close (or fall silent).
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string RefusingBrokerFront::Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

void RefusingBrokerFront::Refuse(std::uint8_t reasonCode, std::string serverReference) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = true;
    reasonCode_ = reasonCode;
    serverReference_ = std::move(serverReference);
}

void RefusingBrokerFront::Relay() {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = false;
}

// Waits without a time limit for a client or the stop byte. The stop byte wins when both are
// ready, so a client still queued then is not served.
void RefusingBrokerFront::Accept() {
    for (;;) {
        pollfd ready[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 || (ready[1].revents & POLLIN) != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) connections_.emplace_back([this, client] { Serve(client); });
    }
}

void RefusingBrokerFront::Serve(int client) {
    bool refusing = false;
    std::uint8_t reasonCode = 0;
    std::string serverReference;
    {
        // Copies the mode so that the lock is not held during network traffic, where a slow client
        // would block Refuse and Relay.
        std::lock_guard<std::mutex> lock(mutex_);
        refusing = refusing_;
        reasonCode = reasonCode_;
        serverReference = serverReference_;
    }
    if (refusing) {
        if (SkipPacket(client)) {
            const auto packet = Connack(reasonCode, serverReference);
            ++refused_;  // counted before the client can see it
            static_cast<void>(WriteAll(client, packet.data(), packet.size()));
        }
        ::close(client);
        return;
    }
    const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(brokerPort_);
    // When the broker cannot be reached, the client is closed without an answer and not counted as
    // relayed.
    if (broker >= 0 && ::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        ++relayed_;
        Splice(client, broker);
    }
    if (broker >= 0) ::close(broker);
    ::close(client);
}

}  // namespace oska_test
