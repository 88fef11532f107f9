/*
 * Turns query options, filters and object descriptors into the text and JSON of a request. List
 * items, sort fields, offsets and filter pairs go through one percent-encoding helper before one
 * append helper joins them with "&", so a separator inside a value cannot split the query. The
 * descriptor builds its JSON in two steps, identity first and then the filter on top. Its option
 * setters replace the stored options as a whole, which makes the order of calls matter.
 */
#include <Poco/URI.h>

#include "zul/QueryOptions.h"
#include "zul/XObjectDescriptor.h"
#include "zul/ZulFilter.h"
#include "zulutil/JsonFactory.h"

namespace zul {
namespace {

// The listed characters are escaped in addition to those Poco escapes by itself, so "a,b" becomes
// "a%2Cb" and stays one item in a comma-separated list.
std::string Encoded(const std::string& text) {
    std::string out;
    Poco::URI::encode(text, "&=,?#/+ ()", out);
    return out;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += ',';
        }
        out += Encoded(part);
    }
    return out;
}

// Expects key and value already encoded, because escaping here would also destroy the commas and
// parentheses that callers put in as syntax.
void Append(std::string& query, const std::string& key, const std::string& value) {
    query += (query.empty() ? "" : "&") + key + "=" + value;
}

}  // namespace

// Options that are not set leave no trace. Fields id and name, expand level 2 and limit 10 give
// "fields=id,name&expand=2&limit=10"; with nothing set the result is empty.
std::string QueryOptions::toQueryString() const {
    std::string query;
    if (!fields_.empty()) {
        Append(query, "fields", Joined(fields_));
    }
    if (expandLevel_ != 0) {
        Append(query, "expand", std::to_string(expandLevel_));
    }
    if (!expandFields_.empty()) {
        Append(query, "expandFields", Joined(expandFields_));
    }
    if (!sortBy_.empty()) {
        std::string sort;
        for (const auto& [op, field] : sortBy_) {
            // Just the field name is encoded; the parentheses and commas around it are syntax and
            // stay literal, as in "desc(name),asc(id)". An operator other than DESC is written as
            // asc.
            sort += (sort.empty() ? "" : ",") + std::string(op == DESC ? "desc(" : "asc(") + Encoded(field) + ")";
        }
        Append(query, "sortBy", sort);
    }
    // Tests presence, not value, so a limit of 0 is still sent.
    if (limit_) {
        Append(query, "limit", std::to_string(*limit_));
    }
    if (offset_) {
        Append(query, "offset", Encoded(*offset_));
    }
    return query;
}

// Keeps keys unique: a repeated key overwrites the value at its first position. Adding a=1, b=2,
// a=3 leaves a=3, b=2.
void ZulFilter::add(const std::string& key, const std::string& value) {
    for (auto& condition : conditions_) {
        if (condition.first == key) {
            condition.second = value;
            return;
        }
    }
    conditions_.emplace_back(key, value);
}

void ZulFilter::add(const std::string& key, std::int64_t value) { add(key, std::to_string(value)); }

std::string ZulFilter::toQueryString() const {
    std::string query;
    // Keys are encoded too, since they come from the caller, unlike the fixed keys of
    // QueryOptions.
    for (const auto& [key, value] : conditions_) {
        Append(query, Encoded(key), Encoded(value));
    }
    return query;
}

XObjectDescriptor::XObjectDescriptor(std::string serviceName, std::string resourceName)
    : serviceName_(std::move(serviceName)), resourceName_(std::move(resourceName)) {}

std::shared_ptr<zulutil::JsonObject> XObjectDescriptor::getAsJson() const {
    auto json = zulutil::JsonFactory::createObject();
    if (!id_.empty()) {
        json->set("id", id_);
    }
    if (!name_.empty()) {
        json->set("name", name_);
    }
    if (!uri_.empty()) {
        json->set("uri", uri_);
    }
    return json;
}

std::shared_ptr<zulutil::JsonObject> XObjectDescriptor::getAsZULBody() const {
    auto json = getAsJson();
    if (!filter_.empty()) {
        auto filter = zulutil::JsonFactory::createObject();
        // Conditions go in unencoded, as JSON needs no URL escaping. Numbers added through the
        // integer overload arrive as strings.
        for (const auto& [key, value] : filter_.getConditions()) {
            filter->set(key, value);
        }
        json->set("filter", filter);
    }
    return json;
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, int expandLevel) {
    // Replaces the whole object, so sorting, limit or offset from an earlier call do not survive;
    // the filter is untouched.
    queryOptions_ = QueryOptions(fields, expandLevel);
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, int expandLevel,
                                        const std::vector<std::string>& expandFields,
                                        const QueryOptions::SortBy& sortBy) {
    queryOptions_ = QueryOptions(fields, expandLevel);
    queryOptions_.setExpandFields(expandFields);
    queryOptions_.setSortBy(sortBy);
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, int expandLevel,
                                        const std::vector<std::string>& expandFields,
                                        const QueryOptions::SortBy& sortBy, std::int64_t limit, std::int64_t offset) {
    // Must come first: it replaces queryOptions_, and a limit or offset set before it would be
    // lost.
    setQueryOptions(fields, expandLevel, expandFields, sortBy);
    queryOptions_.setLimit(limit);
    queryOptions_.setOffset(offset);
}

void XObjectDescriptor::setQueryOptions(const std::vector<std::string>& fields, int expandLevel,
                                        const std::vector<std::string>& expandFields,
                                        const QueryOptions::SortBy& sortBy, std::int64_t limit,
                                        const std::string& offset) {
    setQueryOptions(fields, expandLevel, expandFields, sortBy);
    queryOptions_.setLimit(limit);
    queryOptions_.setOffset(offset);
}

// Calling this and then setQueryOptionsOffset keeps just the offset, as each starts from fresh
// options. Use the six-argument setQueryOptions for both.
void XObjectDescriptor::setQueryOptionsLimit(const std::vector<std::string>& fields, int expandLevel,
                                             std::int64_t limit) {
    queryOptions_ = QueryOptions(fields, expandLevel);
    queryOptions_.setLimit(limit);
}

void XObjectDescriptor::setQueryOptionsOffset(const std::vector<std::string>& fields, int expandLevel,
                                              std::int64_t offset) {
    queryOptions_ = QueryOptions(fields, expandLevel);
    queryOptions_.setOffset(offset);
}

void XObjectDescriptor::setQueryOptionsOffset(const std::vector<std::string>& fields, int expandLevel,
                                              const std::string& offset) {
    queryOptions_ = QueryOptions(fields, expandLevel);
    queryOptions_.setOffset(offset);
}

}  // namespace zul
