/*
 * Separates the library from the JSON implementation behind two abstract types. JsonFactory
 * creates or parses the values, and callers read and extend them through these interfaces, with
 * objects and arrays nesting through shared_ptr. Reading takes two steps: test the type, then call
 * the matching getter.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zulutil {

// Declared ahead because objects and arrays refer to each other; a shared_ptr in a declaration
// needs no complete type.
class JsonArray;

// A JSON object as the library hands it around. Typed getters are strict: a value of
// another JSON type throws the JSON library's conversion error (a std::exception).
class JsonObject {
public:
    virtual ~JsonObject() = default;

    virtual bool has(const std::string& key) const = 0;
    virtual bool isNull(const std::string& key) const = 0;
    // Guards getString(). XObject::fillFromJson() tests "id" this way, so a numeric id such as 7
    // is skipped rather than raising the conversion error.
    virtual bool isString(const std::string& key) const = 0;
    virtual bool isBoolean(const std::string& key) const = 0;
    virtual bool isInteger(const std::string& key) const = 0;
    virtual bool isObject(const std::string& key) const = 0;
    virtual bool isArray(const std::string& key) const = 0;
    virtual std::vector<std::string> getKeys() const = 0;

    virtual std::string getString(const std::string& key) const = 0;
    virtual std::int64_t getInt64(const std::string& key) const = 0;
    virtual bool getBoolean(const std::string& key) const = 0;
    // Any scalar written as text (numbers in decimal, booleans as true/false).
    virtual std::string getValueAsString(const std::string& key) const = 0;
    virtual std::shared_ptr<JsonObject> getObject(const std::string& key) const = 0;
    virtual std::shared_ptr<JsonArray> getArray(const std::string& key) const = 0;

    virtual void set(const std::string& key, const std::string& value) = 0;
    // Needed for string literals: without it, set("a", "x") would pick the bool overload, as
    // pointer to bool ranks ahead of a conversion to std::string.
    virtual void set(const std::string& key, const char* value) = 0;
    // A plain int converts equally well to this and to bool, which makes the call ambiguous; pass
    // a std::int64_t.
    virtual void set(const std::string& key, std::int64_t value) = 0;
    virtual void set(const std::string& key, bool value) = 0;
    virtual void set(const std::string& key, const std::shared_ptr<JsonObject>& value) = 0;
    virtual void set(const std::string& key, const std::shared_ptr<JsonArray>& value) = 0;

    virtual std::string toString() const = 0;
};

class JsonArray {
public:
    virtual ~JsonArray() = default;
    virtual std::size_t size() const = 0;
    // Elements may differ in type, so test each index below size() before calling getObject().
    virtual bool isObject(std::size_t index) const = 0;
    virtual std::shared_ptr<JsonObject> getObject(std::size_t index) const = 0;
    virtual std::string getValueAsString(std::size_t index) const = 0;
    // String literals arrive here without a const char* overload, because arrays have no bool
    // overload to compete.
    virtual void add(const std::string& value) = 0;
    virtual void add(std::int64_t value) = 0;
    virtual void add(const std::shared_ptr<JsonObject>& value) = 0;
    virtual void add(const std::shared_ptr<JsonArray>& value) = 0;
    virtual std::string toString() const = 0;
};

}  // namespace zulutil
