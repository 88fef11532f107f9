#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zul {

// What a resource delivery is: the state at subscription time or a pushed change.
class SubscriptionResponse {
public:
    enum class Kind { Initial, Change };
    explicit SubscriptionResponse(Kind kind) : kind_(kind) {}
    Kind getKind() const { return kind_; }
    bool isInitial() const { return kind_ == Kind::Initial; }

private:
    Kind kind_;
};

// One running subscription. After unsubscribe() no further delivery reaches the callback.
class Subscription {
public:
    virtual ~Subscription() = default;
    virtual void unsubscribe() = 0;
    virtual bool isActive() const = 0;
    virtual const std::string& getSubscriptionId() const = 0;
};

// The subscriptions of all services, so that a client can end them all at once.
class SubscriptionBook {
public:
    void add(const std::shared_ptr<Subscription>& subscription);
    void unsubscribeAll();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Subscription>> subscriptions_;
};

}  // namespace zul
