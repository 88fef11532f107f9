/*
 * Describes the target of a request as plain values: service and resource name, optional id, name
 * and URI, filter and query options. Service passes it to the ZulAccessor, which builds the
 * request URL from it. XObject also keeps a descriptor as the identity of a delivered element and
 * fills it from the JSON. Members are independent, so setting one leaves the others as they were.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zul/QueryOptions.h"
#include "zul/ZulFilter.h"
#include "zulutil/JsonObject.h"

namespace zul {

// Names one resource of a service, or one element of it when an id is set, with the
// filter and query options of a request.
class XObjectDescriptor {
public:
    XObjectDescriptor(std::string serviceName, std::string resourceName);
    virtual ~XObjectDescriptor() = default;
    // Declaring the copy operations means no move operations are generated, so std::move on a
    // descriptor still copies. Copies share nothing, which XObject::copyWithIdFromUri() relies on
    // when it changes the id and URI of its copy.
    XObjectDescriptor(const XObjectDescriptor&) = default;
    XObjectDescriptor& operator=(const XObjectDescriptor&) = default;

    const std::string& getServiceName() const { return serviceName_; }
    const std::string& getResourceName() const { return resourceName_; }
    // Does not touch the URI. Whoever changes one has to set the other as well, as
    // copyWithIdFromUri() does: URI "/a/b/7" goes with id "7".
    void setId(const std::string& id) { id_ = id; }
    // Virtual and returned by value, so a derived descriptor can compute its id instead of storing
    // it.
    virtual std::string getId() const { return id_; }
    void setName(const std::string& name) { name_ = name; }
    std::string getName() const { return name_; }
    void setUri(const std::string& uri) { uri_ = uri; }
    std::string getUri() const { return uri_; }

    // Conditions are added in place through this reference, for example getFilter().add("a", "1");
    // the query options are readable only and change through the setters below.
    ZulFilter& getFilter() { return filter_; }
    const ZulFilter& getFilter() const { return filter_; }
    const QueryOptions& getQueryOptions() const { return queryOptions_; }

    // {"id","name","uri"}, each only when set.
    virtual std::shared_ptr<zulutil::JsonObject> getAsJson() const;
    // The request body form: getAsJson() plus "filter" (object) when the filter is set.
    virtual std::shared_ptr<zulutil::JsonObject> getAsZULBody() const;

    void setQueryOptions(const std::vector<std::string>& fields, int expandLevel);
    void setQueryOptions(const std::vector<std::string>& fields, int expandLevel,
                         const std::vector<std::string>& expandFields, const QueryOptions::SortBy& sortBy);
    void setQueryOptions(const std::vector<std::string>& fields, int expandLevel,
                         const std::vector<std::string>& expandFields, const QueryOptions::SortBy& sortBy,
                         std::int64_t limit, std::int64_t offset);
    // Takes the offset as text, for offsets that are not numbers; QueryOptions stores both forms
    // as a string.
    void setQueryOptions(const std::vector<std::string>& fields, int expandLevel,
                         const std::vector<std::string>& expandFields, const QueryOptions::SortBy& sortBy,
                         std::int64_t limit, const std::string& offset);
    void setQueryOptionsLimit(const std::vector<std::string>& fields, int expandLevel, std::int64_t limit);
    void setQueryOptionsOffset(const std::vector<std::string>& fields, int expandLevel, std::int64_t offset);
    void setQueryOptionsOffset(const std::vector<std::string>& fields, int expandLevel, const std::string& offset);

private:
    std::string serviceName_;
    std::string resourceName_;
    std::string id_;
    std::string name_;
    std::string uri_;
    ZulFilter filter_;
    QueryOptions queryOptions_;
};

}  // namespace zul
