#pragma once

#include <memory>

namespace oska::session_handler {

class OskaPubSubCommunicatorIf;

// Builds the communicator of one key agreement or backend-initiated DH; the factory knows
// how to reach the broker.
class PubSubCommunicatorFactoryIf {
public:
    virtual ~PubSubCommunicatorFactoryIf() = default;
    virtual std::shared_ptr<OskaPubSubCommunicatorIf> Create() const = 0;
};

}  // namespace oska::session_handler
