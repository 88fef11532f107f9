#pragma once

#include <optional>
#include <stdexcept>
#include <utility>

namespace zulutil {

// Empty or one owned value. Reading an empty one is a programming error and throws, so
// callers test isValid() first.
template <typename T>
class Optional {
public:
    Optional() = default;
    Optional(const T& value) : value_(value) {}        // NOLINT(google-explicit-constructor)
    Optional(T&& value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    bool isValid() const { return value_.has_value(); }
    const T& getValue() const {
        if (!value_) {
            throw std::runtime_error("getValue called on uninitialized Optional");
        }
        return *value_;
    }
    void setValue(const T& value) { value_ = value; }
    void reset() { value_.reset(); }

    bool operator==(const Optional& other) const { return value_ == other.value_; }

private:
    std::optional<T> value_;
};

}  // namespace zulutil
