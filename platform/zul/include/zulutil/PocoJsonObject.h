/*
 * Adapts Poco's JSON object and array to the library's JsonObject and JsonArray interfaces. The
 * wrappers hold reference-counted Poco pointers, so two wrappers of one Poco value see each
 * other's changes. The type queries tell which getter fits a member: a typed getter throws on a
 * member of another type, while getValueAsString() turns the value into text instead.
 */
#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "zulutil/JsonObject.h"

namespace zulutil {

// JsonObject over a Poco JSON object (shared, not copied).
class PocoJsonObject final : public JsonObject {
public:
    PocoJsonObject();
    // Shares the given object with its other holders. A null pointer is replaced by a new empty
    // object, so the methods can use object_ without a test.
    explicit PocoJsonObject(Poco::JSON::Object::Ptr object);

    const Poco::JSON::Object::Ptr& poco() const { return object_; }

    bool has(const std::string& key) const override;
    bool isNull(const std::string& key) const override;
    bool isString(const std::string& key) const override;
    bool isBoolean(const std::string& key) const override;
    bool isInteger(const std::string& key) const override;
    bool isObject(const std::string& key) const override;
    bool isArray(const std::string& key) const override;
    std::vector<std::string> getKeys() const override;
    std::string getString(const std::string& key) const override;
    std::int64_t getInt64(const std::string& key) const override;
    bool getBoolean(const std::string& key) const override;
    std::string getValueAsString(const std::string& key) const override;
    std::shared_ptr<JsonObject> getObject(const std::string& key) const override;
    std::shared_ptr<JsonArray> getArray(const std::string& key) const override;
    void set(const std::string& key, const std::string& value) override;
    // Needed beside the std::string overload: a string literal would otherwise convert to bool and
    // be stored as true.
    void set(const std::string& key, const char* value) override;
    void set(const std::string& key, std::int64_t value) override;
    void set(const std::string& key, bool value) override;
    void set(const std::string& key, const std::shared_ptr<JsonObject>& value) override;
    void set(const std::string& key, const std::shared_ptr<JsonArray>& value) override;
    std::string toString() const override;

private:
    Poco::JSON::Object::Ptr object_;
};

// Array counterpart of PocoJsonObject; elements are addressed by a zero-based index.
class PocoJsonArray final : public JsonArray {
public:
    PocoJsonArray();
    explicit PocoJsonArray(Poco::JSON::Array::Ptr array);

    const Poco::JSON::Array::Ptr& poco() const { return array_; }

    std::size_t size() const override;
    // Also false for an index past the end, so it can serve as the range check before getObject().
    bool isObject(std::size_t index) const override;
    std::shared_ptr<JsonObject> getObject(std::size_t index) const override;
    std::string getValueAsString(std::size_t index) const override;
    void add(const std::string& value) override;
    void add(std::int64_t value) override;
    void add(const std::shared_ptr<JsonObject>& value) override;
    void add(const std::shared_ptr<JsonArray>& value) override;
    std::string toString() const override;

private:
    Poco::JSON::Array::Ptr array_;
};

}  // namespace zulutil
