#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zul {

// Equality conditions on element fields, in the order added; a later value for the same
// key replaces the earlier one.
class ZulFilter {
public:
    void add(const std::string& key, const std::string& value);
    void add(const std::string& key, std::int64_t value);
    bool empty() const { return conditions_.empty(); }
    const std::vector<std::pair<std::string, std::string>>& getConditions() const { return conditions_; }
    // "key=value&..." with percent-encoded values.
    std::string toQueryString() const;

private:
    std::vector<std::pair<std::string, std::string>> conditions_;
};

}  // namespace zul
