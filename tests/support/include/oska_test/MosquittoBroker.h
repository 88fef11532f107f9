#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "oska_test/ChildProcess.h"

namespace oska_test {

// A real mosquitto broker on a free loopback port, configured in `workDir`.
class MosquittoBroker {
public:
    struct Options {
        std::filesystem::path workDir;
        // Extra lines appended to the generated configuration (for example an ACL).
        std::string extraConfig;
        // Content of an ACL file; when set, the broker uses it.
        std::string aclFile;
    };

    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();

    std::uint16_t Port() const { return port_; }
    std::string Url() const;  // mqtt://127.0.0.1:<port>
    // Starts (or starts again on the same port); waits until it accepts connections.
    void Start();
    void Stop();
    bool Running() const { return process_ != nullptr; }

private:
    Options options_;
    std::uint16_t port_;
    int generation_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace oska_test
