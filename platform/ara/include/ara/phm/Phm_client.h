#pragma once

#include <string>

namespace ara::phm {

// A health-management client for one supervised instance.
class Phm_client_interface {
public:
    virtual ~Phm_client_interface() = default;
    virtual const std::string& InstanceId() const = 0;
};

class Phm_client : public Phm_client_interface {
public:
    explicit Phm_client(std::string instanceId);
    const std::string& InstanceId() const override { return instanceId_; }

private:
    std::string instanceId_;
};

}  // namespace ara::phm
