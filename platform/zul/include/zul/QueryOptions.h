/*
 * Carries the request choices from the caller to the URL: setters fill the members, getters read
 * them back, and toQueryString() turns them into text. Nothing is checked when set. Limit and
 * offset are optionals, so a limit of 0 can be told from no limit at all.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zul {

// Selection, expansion, order and paging of a resource request; written as URL query
// parameters (see docs/authentic-time.md).
class QueryOptions {
public:
    // The direction comes first in each pair, and the vector order is the order of the sort keys:
    // {{ASC, "a"}, {DESC, "b"}} stands for asc(a),desc(b).
    enum SORTBY_OPERATOR { ASC = 0, DESC = 1 };
    using SortBy = std::vector<std::pair<SORTBY_OPERATOR, std::string>>;

    QueryOptions() = default;
    QueryOptions(std::vector<std::string> fields, int expandLevel)
        : fields_(std::move(fields)), expandLevel_(expandLevel) {}

    void setFields(std::vector<std::string> fields) { fields_ = std::move(fields); }
    void setExpandLevel(int level) { expandLevel_ = level; }
    void setExpandFields(std::vector<std::string> fields) { expandFields_ = std::move(fields); }
    void setSortBy(SortBy sortBy) { sortBy_ = std::move(sortBy); }
    void setLimit(std::int64_t limit) { limit_ = limit; }
    // Kept as decimal text so that numeric and textual offsets share one member; setOffset(20)
    // stores "20", and the later of the two calls wins.
    void setOffset(std::int64_t offset) { offset_ = std::to_string(offset); }
    void setOffset(const std::string& offset) { offset_ = offset; }

    const std::vector<std::string>& getFields() const { return fields_; }
    int getExpandLevel() const { return expandLevel_; }
    const std::vector<std::string>& getExpandFields() const { return expandFields_; }
    const SortBy& getSortBy() const { return sortBy_; }
    const std::optional<std::int64_t>& getLimit() const { return limit_; }
    const std::optional<std::string>& getOffset() const { return offset_; }

    // "fields=a,b&expand=1&expandFields=c&sortBy=asc(a),desc(b)&limit=5&offset=x", each
    // part only when set; values are percent-encoded.
    std::string toQueryString() const;

private:
    std::vector<std::string> fields_;
    int expandLevel_ = 0;
    std::vector<std::string> expandFields_;
    SortBy sortBy_;
    std::optional<std::int64_t> limit_;
    std::optional<std::string> offset_;
};

}  // namespace zul
