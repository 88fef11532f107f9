#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oska_test {

// A loopback listener in front of a real broker that plays a broker under load: while it
// refuses, it reads each client's CONNECT and answers with an MQTT v5 CONNACK carrying the
// configured reason code (and a Server Reference property when one is set), then closes;
// otherwise it relays every connection byte for byte to the broker behind it.
class RefusingBrokerFront {
public:
    explicit RefusingBrokerFront(std::uint16_t brokerPort);
    ~RefusingBrokerFront();
    RefusingBrokerFront(const RefusingBrokerFront&) = delete;
    RefusingBrokerFront& operator=(const RefusingBrokerFront&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url() const;  // mqtt://127.0.0.1:<port>

    // Refuse with `reasonCode` (0x80 or above), optionally naming another server.
    void Refuse(std::uint8_t reasonCode, std::string serverReference = {});
    void Relay();  // from now on, connections reach the broker

    int Refused() const { return refused_.load(); }  // CONNECTs answered with a refusal
    int Relayed() const { return relayed_.load(); }  // connections handed to the broker

private:
    void Accept();
    void Serve(int client);

    std::uint16_t brokerPort_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    bool refusing_ = false;
    std::uint8_t reasonCode_ = 0;
    std::string serverReference_;
    std::atomic<int> refused_{0};
    std::atomic<int> relayed_{0};
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace oska_test
