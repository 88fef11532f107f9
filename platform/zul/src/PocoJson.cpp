/*
 * Implements the JSON wrappers on Poco values, and the JsonFactory functions that create or parse
 * them. Reads fetch a Poco::Dynamic::Var, test its type with the helpers at the top and then
 * extract it, or throw Poco::BadCastException. Nested objects and arrays are wrapped without
 * copying, so a change made through a child obtained by getObject() or getArray() shows in its
 * parent. Writes go the other way and unwrap the value through PocoOf().
 */
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "zulutil/JsonFactory.h"
#include "zulutil/PocoJsonObject.h"

namespace zulutil {
namespace {

Poco::Dynamic::Var Member(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    return object->get(key);  // empty when absent
}

// Compares the exact stored type. An empty Var, as for an absent key, has type void and so gives
// false.
bool IsObjectVar(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Object::Ptr); }

bool IsArrayVar(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Array::Ptr); }

bool IsIntegerVar(const Poco::Dynamic::Var& value) {
    // Booleans are excluded separately so that true is not accepted as the number 1.
    return !value.isEmpty() && value.isInteger() && !value.isBoolean() && !value.isString();
}

// The parameter what names the member in the error text. Texts holding digits, such as "5", are
// refused too; no conversion from string takes place.
std::int64_t ToInt64(const Poco::Dynamic::Var& value, const std::string& what) {
    if (!IsIntegerVar(value)) {
        throw Poco::BadCastException("not an integer: " + what);
    }
    return value.convert<Poco::Int64>();
}

// Gives a string without quotes, a nested object or array as JSON text, and other values in Poco's
// text form: 42 becomes "42". An absent or null value gives an empty string, so callers who must
// tell these from "" need has() or isNull().
std::string ToText(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        return {};
    }
    if (IsObjectVar(value) || IsArrayVar(value)) {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out);
        return out.str();
    }
    return value.convert<std::string>();
}

// Our own wrappers share their Poco value; foreign implementations go through text.
Poco::JSON::Object::Ptr PocoOf(const std::shared_ptr<JsonObject>& value) {
    if (auto poco = std::dynamic_pointer_cast<PocoJsonObject>(value)) {
        return poco->poco();
    }
    // The round trip through text makes a copy, so later changes to the foreign object do not
    // reach the stored one. The cast fits because parseObject() below creates a PocoJsonObject.
    return std::dynamic_pointer_cast<PocoJsonObject>(JsonFactory::parseObject(value->toString()))->poco();
}

Poco::JSON::Array::Ptr PocoOf(const std::shared_ptr<JsonArray>& value) {
    if (auto poco = std::dynamic_pointer_cast<PocoJsonArray>(value)) {
        return poco->poco();
    }
    return std::dynamic_pointer_cast<PocoJsonArray>(JsonFactory::parseArray(value->toString()))->poco();
}

}  // namespace

// Keeps members in the order in which they were set, which makes the output of toString() follow
// the calls.
PocoJsonObject::PocoJsonObject() : object_(new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER)) {}
PocoJsonObject::PocoJsonObject(Poco::JSON::Object::Ptr object)
    : object_(object.isNull() ? Poco::JSON::Object::Ptr(new Poco::JSON::Object) : std::move(object)) {}

bool PocoJsonObject::has(const std::string& key) const { return object_->has(key); }
bool PocoJsonObject::isNull(const std::string& key) const { return object_->isNull(key); }
bool PocoJsonObject::isString(const std::string& key) const { return Member(object_, key).isString(); }
bool PocoJsonObject::isBoolean(const std::string& key) const { return Member(object_, key).isBoolean(); }
bool PocoJsonObject::isInteger(const std::string& key) const { return IsIntegerVar(Member(object_, key)); }
bool PocoJsonObject::isObject(const std::string& key) const { return IsObjectVar(Member(object_, key)); }
bool PocoJsonObject::isArray(const std::string& key) const { return IsArrayVar(Member(object_, key)); }

std::vector<std::string> PocoJsonObject::getKeys() const {
    std::vector<std::string> keys;
    object_->getNames(keys);
    return keys;
}

// Strict counterpart of getValueAsString(): for a member holding the number 5 this one throws,
// while the other returns "5".
std::string PocoJsonObject::getString(const std::string& key) const {
    const auto value = Member(object_, key);
    if (!value.isString()) {
        throw Poco::BadCastException("not a string: " + key);
    }
    return value.extract<std::string>();
}

std::int64_t PocoJsonObject::getInt64(const std::string& key) const { return ToInt64(Member(object_, key), key); }

bool PocoJsonObject::getBoolean(const std::string& key) const {
    const auto value = Member(object_, key);
    if (!value.isBoolean()) {
        throw Poco::BadCastException("not a boolean: " + key);
    }
    return value.extract<bool>();
}

std::string PocoJsonObject::getValueAsString(const std::string& key) const { return ToText(Member(object_, key)); }

std::shared_ptr<JsonObject> PocoJsonObject::getObject(const std::string& key) const {
    const auto value = Member(object_, key);
    if (!IsObjectVar(value)) {
        throw Poco::BadCastException("not an object: " + key);
    }
    // The new wrapper shares the nested Poco object, so set() on it also changes this object.
    return std::make_shared<PocoJsonObject>(value.extract<Poco::JSON::Object::Ptr>());
}

std::shared_ptr<JsonArray> PocoJsonObject::getArray(const std::string& key) const {
    const auto value = Member(object_, key);
    if (!IsArrayVar(value)) {
        throw Poco::BadCastException("not an array: " + key);
    }
    return std::make_shared<PocoJsonArray>(value.extract<Poco::JSON::Array::Ptr>());
}

void PocoJsonObject::set(const std::string& key, const std::string& value) { object_->set(key, value); }
// Stored as std::string, the type that isString() and getString() look for.
void PocoJsonObject::set(const std::string& key, const char* value) { object_->set(key, std::string(value)); }
// Stored in Poco's own 64-bit type, which getInt64() converts back.
void PocoJsonObject::set(const std::string& key, std::int64_t value) { object_->set(key, Poco::Int64{value}); }
void PocoJsonObject::set(const std::string& key, bool value) { object_->set(key, value); }

void PocoJsonObject::set(const std::string& key, const std::shared_ptr<JsonObject>& value) {
    // For a PocoJsonObject the Poco object itself is linked in. Members added to value after this
    // call therefore still appear in the parent.
    object_->set(key, PocoOf(value));
}

void PocoJsonObject::set(const std::string& key, const std::shared_ptr<JsonArray>& value) {
    object_->set(key, PocoOf(value));
}

std::string PocoJsonObject::toString() const {
    std::ostringstream out;
    object_->stringify(out);
    return out.str();
}

PocoJsonArray::PocoJsonArray() : array_(new Poco::JSON::Array) {}
PocoJsonArray::PocoJsonArray(Poco::JSON::Array::Ptr array)
    : array_(array.isNull() ? Poco::JSON::Array::Ptr(new Poco::JSON::Array) : std::move(array)) {}

std::size_t PocoJsonArray::size() const { return array_->size(); }
bool PocoJsonArray::isObject(std::size_t index) const {
    // The range is checked at full width before the index is narrowed for Poco. Otherwise
    // 4294967296 would turn into 0 and name the first element.
    return index < array_->size() && IsObjectVar(array_->get(static_cast<unsigned int>(index)));
}

std::shared_ptr<JsonObject> PocoJsonArray::getObject(std::size_t index) const {
    // Covers both a wrong type and an index past the end, with the same exception.
    if (!isObject(index)) {
        throw Poco::BadCastException("not an object at index " + std::to_string(index));
    }
    return std::make_shared<PocoJsonObject>(array_->getObject(static_cast<unsigned int>(index)));
}

std::string PocoJsonArray::getValueAsString(std::size_t index) const {
    // Poco's get() answers an index past the end with an empty Var, which ToText() turns into an
    // empty string.
    return ToText(array_->get(static_cast<unsigned int>(index)));
}

void PocoJsonArray::add(const std::string& value) { array_->add(value); }
void PocoJsonArray::add(std::int64_t value) { array_->add(Poco::Int64{value}); }
// Shares or copies the value by the same rule as the object's set().
void PocoJsonArray::add(const std::shared_ptr<JsonObject>& value) { array_->add(PocoOf(value)); }
void PocoJsonArray::add(const std::shared_ptr<JsonArray>& value) { array_->add(PocoOf(value)); }

std::string PocoJsonArray::toString() const {
    std::ostringstream out;
    array_->stringify(out);
    return out.str();
}

std::shared_ptr<JsonObject> JsonFactory::createObject() { return std::make_shared<PocoJsonObject>(); }
std::shared_ptr<JsonArray> JsonFactory::createArray() { return std::make_shared<PocoJsonArray>(); }

// Throws a Poco exception for malformed text and also for valid JSON of another kind: "[1]"
// parses, but extract() then refuses the array. The parser runs with default settings, so unlike
// in createObject() the member order of the text is not asked for.
std::shared_ptr<JsonObject> JsonFactory::parseObject(const std::string& text) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var result = parser.parse(text);
    return std::make_shared<PocoJsonObject>(result.extract<Poco::JSON::Object::Ptr>());
}

// Mirror image of parseObject(): here a top-level object such as "{}" makes extract() throw.
std::shared_ptr<JsonArray> JsonFactory::parseArray(const std::string& text) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var result = parser.parse(text);
    return std::make_shared<PocoJsonArray>(result.extract<Poco::JSON::Array::Ptr>());
}

}  // namespace zulutil
