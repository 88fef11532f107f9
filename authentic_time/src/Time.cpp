/*
 * Converts the time objects of the AuthenticTime service between JSON, typed fields and query
 * texts. TimeDescriptor holds the fields as optionals, and each setter stores the value and also
 * adds it to the filter. Time fills its descriptor from received JSON through those setters, while
 * getAsJson() and getAsZULBody() write the set fields back. The maps at the top supply the texts
 * for both directions. Bad field values in received JSON are logged and left out, so one of them
 * does not spoil the rest of the object.
 */
#include "zulobjects_ZUL/AuthentictimeService/Time.h"

#include <exception>

#include "zulobjects_ZUL/AuthentictimeService/AuthentictimeService.h"
#include "zulutil/LoggerFactory.h"

namespace zulobjects_ZUL::AuthentictimeService {

// The setters and addFields() look values up with at(), which throws std::out_of_range for one
// without an entry. A new enumerator therefore needs a line here and one in the reverse map below,
// which is kept by hand.
const std::map<TIME_AVAILABLE, std::string> mapTimeAvailable2String = {{Init, "Init"},
                                                                       {PhysicalValue, "PhysicalValue"}};
const std::map<std::string, TIME_AVAILABLE> mapString2TimeAvailable = {{"Init", Init},
                                                                       {"PhysicalValue", PhysicalValue}};
const std::map<TIME_TYPE, std::string> mapTimeType2String = {{CurrentAuthenticTime, "CurrentAuthenticTime"},
                                                             {AuthenticationTime, "AuthenticationTime"}};
// ReadEnum() searches this map for the received text. The comparison is exact, including upper and
// lower case.
const std::map<std::string, TIME_TYPE> mapString2TimeType = {{"CurrentAuthenticTime", CurrentAuthenticTime},
                                                             {"AuthenticationTime", AuthenticationTime}};
// These texts are the field names used in queries, so they have to agree with the JSON keys in the
// setters, addFields() and fillFromJson().
const std::map<TIME_FIELDS, std::string> mapTimeFields2String = {{TIME_FIELDS::available, "available"},
                                                                 {TIME_FIELDS::day, "day"},
                                                                 {TIME_FIELDS::hour, "hour"},
                                                                 {TIME_FIELDS::minute, "minute"},
                                                                 {TIME_FIELDS::month, "month"},
                                                                 {TIME_FIELDS::quality, "quality"},
                                                                 {TIME_FIELDS::second, "second"},
                                                                 {TIME_FIELDS::type, "type"},
                                                                 {TIME_FIELDS::unixDate, "unixDate"},
                                                                 {TIME_FIELDS::year, "year"},
                                                                 {TIME_FIELDS::id, "id"},
                                                                 {TIME_FIELDS::name, "name"},
                                                                 {TIME_FIELDS::uri, "uri"}};
// Derived from the map above, so the two cannot drift apart. It must stay below that map: objects
// in one source file are initialised in order, and the loop would otherwise read a map not yet
// constructed.
const std::map<std::string, TIME_FIELDS> mapString2TimeFields = [] {
    std::map<std::string, TIME_FIELDS> reverse;
    for (const auto& [field, text] : mapTimeFields2String) {
        reverse.emplace(text, field);
    }
    return reverse;
}();

namespace {

// Unlike the at() lookups, this accepts values without an entry, which suits log output. A value
// 99 that is not in the map gives "unknown value(99)"; a known one gives its name with the number
// in brackets.
template <typename E>
std::string EnumText(const std::map<E, std::string>& texts, E value) {
    const auto it = texts.find(value);
    const std::string number = std::to_string(static_cast<std::int32_t>(value));
    return it == texts.end() ? "unknown value(" + number + ")" : it->second + "(" + number + ")";
}

// The builtins give the caller's place like std::source_location, which clang 14 cannot
// provide with libstdc++ 12.
void Warn(const std::string& message, const char* caller_file = __builtin_FILE(), int caller_line = __builtin_LINE()) {
    // The defaults are evaluated where Warn() is called, so the place named is inside ReadEnum()
    // or ReadInt(). Which field was meant can be told only from the message. The directory is cut
    // off: "/src/a/Time.cpp" becomes "Time.cpp".
    std::string file = caller_file;
    const auto slash = file.find_last_of('/');
    if (slash != std::string::npos) {
        file.erase(0, slash + 1);
    }
    zulutil::LoggerFactory::getDefaultLoggerFactory()
        ->createLogger("Authentictime")
        ->warning(file + ":" + std::to_string(caller_line) + " " + message);
}

// Calls the setter only for a JSON string whose text is in the map. Otherwise the field keeps its
// state and a warning names the key; the text "Foo" for type logs "Foo" as an unknown enum value
// in type.
template <typename E, typename Setter>
void ReadEnum(const zulutil::JsonObject& json, const std::string& key, const std::map<std::string, E>& values,
              Setter set) {
    std::string text;
    try {
        text = json.getValueAsString(key);
    } catch (const std::exception&) {
        // an unreadable value counts as an unknown text
    }
    const auto it = values.find(text);
    // The isString() test matters because getValueAsString() may also give a text for values that
    // are not strings.
    if (it != values.end() && json.isString(key)) {
        set(it->second);
    } else {
        Warn("\"" + text + "\": unknown enum value in " + key);
    }
}

// The setter runs inside the try block, so an exception from it is logged like a failed conversion
// and the next field is still read.
template <typename Setter>
void ReadInt(const zulutil::JsonObject& json, const std::string& key, Setter set) {
    try {
        set(json.getInt64(key));
    } catch (const std::exception& e) {
        Warn("could not get " + key + " as int64_t, exception=" + e.what());
    }
}

std::vector<std::string> Texts(const std::vector<TIME_FIELDS>& fields) { return getTimeVectorAsStringVector(fields); }

}  // namespace

std::string to_string(TIME_AVAILABLE value) { return EnumText(mapTimeAvailable2String, value); }
std::string to_string(TIME_TYPE value) { return EnumText(mapTimeType2String, value); }

// Keeps order and duplicates of the input. A field without a text makes at() throw, so no partial
// list is returned.
std::vector<std::string> getTimeVectorAsStringVector(const std::vector<TIME_FIELDS>& fields) {
    std::vector<std::string> texts;
    texts.reserve(fields.size());
    for (const auto field : fields) {
        texts.push_back(mapTimeFields2String.at(field));
    }
    return texts;
}

// The order of the pairs is kept, and each operator stays with its own field.
zul::QueryOptions::SortBy getSortByFieldsAsStringVector(const SortByTimeFields& sortBy) {
    zul::QueryOptions::SortBy texts;
    texts.reserve(sortBy.size());
    for (const auto& [op, field] : sortBy) {
        texts.emplace_back(op, mapTimeFields2String.at(field));
    }
    return texts;
}

const std::string& AuthentictimeService::getServiceName() {
    // A function-local static is initialised once, on first use, even with several threads. The
    // returned reference stays valid until the program ends, and static data elsewhere can use it
    // without depending on initialisation order.
    static const std::string name = "AuthenticTime";
    return name;
}

const std::string& Time::getServiceName() { return AuthentictimeService::getServiceName(); }

const std::string& Time::getResourceName() {
    static const std::string name = "times";
    return name;
}

TimeDescriptor::TimeDescriptor() : zul::XObjectDescriptor(Time::getServiceName(), Time::getResourceName()) {}

void TimeDescriptor::setAvailable(TIME_AVAILABLE value) {
    // The lookup comes first: if the value has no text, at() throws before the field or the filter
    // has changed, and the two stay in step.
    const std::string& text = mapTimeAvailable2String.at(value);
    available_.setValue(value);
    getFilter().add("available", text);
}

void TimeDescriptor::setType(TIME_TYPE value) {
    // Same order as in setAvailable(), for the same reason.
    const std::string& text = mapTimeType2String.at(value);
    type_.setValue(value);
    getFilter().add("type", text);
}

// Defines one integer setter per use, storing the number and adding it to the filter under the
// same key. There is no range check, so setHour(99) is stored as 99.
#define OSKA_TIME_INT_SETTER(Setter, field, key)      \
    void TimeDescriptor::Setter(std::int64_t value) { \
        (field).setValue(value);                      \
        getFilter().add(key, value);                  \
    }
// Each key must equal the one used for the field in addFields() and fillFromJson(), or a value
// written out would not be found when read back.
OSKA_TIME_INT_SETTER(setDay, day_, "day")
OSKA_TIME_INT_SETTER(setHour, hour_, "hour")
OSKA_TIME_INT_SETTER(setMinute, minute_, "minute")
OSKA_TIME_INT_SETTER(setMonth, month_, "month")
OSKA_TIME_INT_SETTER(setQuality, quality_, "quality")
OSKA_TIME_INT_SETTER(setSecond, second_, "second")
OSKA_TIME_INT_SETTER(setUnixDate, unixDate_, "unixDate")
OSKA_TIME_INT_SETTER(setYear, year_, "year")
#undef OSKA_TIME_INT_SETTER

void TimeDescriptor::addFields(zulutil::JsonObject& json) const {
    // Only fields that were set are written. An unset field is left out rather than sent as 0,
    // which would be a real value for hour or minute.
    if (available_.isValid()) {
        json.set("available", mapTimeAvailable2String.at(available_.getValue()));
    }
    // The table holds pointers to the members, so nothing is copied and the loop sees their
    // present state. A further integer field also needs a setter and an entry in fillFromJson().
    const std::pair<const char*, const zulutil::Optional<std::int64_t>*> leading[] = {
        {"day", &day_},     {"hour", &hour_},       {"minute", &minute_},
        {"month", &month_}, {"quality", &quality_}, {"second", &second_}};
    for (const auto& [key, value] : leading) {
        if (value->isValid()) {
            json.set(key, value->getValue());
        }
    }
    if (type_.isValid()) {
        json.set("type", mapTimeType2String.at(type_.getValue()));
    }
    if (unixDate_.isValid()) {
        json.set("unixDate", unixDate_.getValue());
    }
    if (year_.isValid()) {
        json.set("year", year_.getValue());
    }
}

std::shared_ptr<zulutil::JsonObject> TimeDescriptor::getAsJson() const {
    // The base class supplies the object with its own members, and the time fields are added to
    // that same object. getAsZULBody() differs only in the base call it starts from.
    auto json = zul::XObjectDescriptor::getAsJson();
    addFields(*json);
    return json;
}

std::shared_ptr<zulutil::JsonObject> TimeDescriptor::getAsZULBody() const {
    auto json = zul::XObjectDescriptor::getAsZULBody();
    addFields(*json);
    return json;
}

void TimeDescriptor::setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel) {
    // The call names the base class because this class's overloads hide those of the same name.
    // Without the qualifier, the list of strings would be matched only against the overloads here
    // and would not compile.
    zul::XObjectDescriptor::setQueryOptions(Texts(fields), expandLevel);
}

// Fields, expand fields and sort fields are all turned into texts before the base call, so an
// unmapped field throws while the stored options are still unchanged.
void TimeDescriptor::setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                                     const std::vector<TIME_FIELDS>& expandFields, const SortByTimeFields& sortBy) {
    zul::XObjectDescriptor::setQueryOptions(Texts(fields), expandLevel, Texts(expandFields),
                                            getSortByFieldsAsStringVector(sortBy));
}

void TimeDescriptor::setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                                     const std::vector<TIME_FIELDS>& expandFields, const SortByTimeFields& sortBy,
                                     std::int64_t limit, std::int64_t offset) {
    zul::XObjectDescriptor::setQueryOptions(Texts(fields), expandLevel, Texts(expandFields),
                                            getSortByFieldsAsStringVector(sortBy), limit, offset);
}

// Differs from the overload above only in the offset, which is a string here and reaches the base
// class as given.
void TimeDescriptor::setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                                     const std::vector<TIME_FIELDS>& expandFields, const SortByTimeFields& sortBy,
                                     std::int64_t limit, const std::string& offset) {
    zul::XObjectDescriptor::setQueryOptions(Texts(fields), expandLevel, Texts(expandFields),
                                            getSortByFieldsAsStringVector(sortBy), limit, offset);
}

void TimeDescriptor::setQueryOptionsLimit(const std::vector<TIME_FIELDS>& fields, int expandLevel, std::int64_t limit) {
    zul::XObjectDescriptor::setQueryOptionsLimit(Texts(fields), expandLevel, limit);
}

void TimeDescriptor::setQueryOptionsOffset(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                                           std::int64_t offset) {
    zul::XObjectDescriptor::setQueryOptionsOffset(Texts(fields), expandLevel, offset);
}

void TimeDescriptor::setQueryOptionsOffset(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                                           const std::string& offset) {
    zul::XObjectDescriptor::setQueryOptionsOffset(Texts(fields), expandLevel, offset);
}

Time::Time(const std::shared_ptr<zulutil::JsonObject>& json) {
    zul::XObject<TimeDescriptor>::fillFromJson(json);
    // The class name makes plain which version runs: during construction a virtual call would not
    // reach an override in a derived class anyway. With a null json this call sets no time field.
    Time::fillFromJson(json);
}

// Takes over the keys that are present and leaves the other fields as they were, so filling an
// object a second time merges instead of resetting. From
// {"type":"CurrentAuthenticTime","unixDate":1700000000} only type and unixDate become valid, which
// is why readers must test isValid() first.
void Time::fillFromJson(const std::shared_ptr<zulutil::JsonObject>& json) {
    zul::XObject<TimeDescriptor>::fillFromJson(json);
    if (!json) {
        return;
    }
    // Has to be a reference, since the setters must change the descriptor held by this object and
    // not a copy.
    auto& d = descriptor();
    if (json->has("available")) {
        ReadEnum(*json, "available", mapString2TimeAvailable, [&d](TIME_AVAILABLE v) { d.setAvailable(v); });
    }
    // Pointers to the setters let one loop serve six integer fields. Going through the setters
    // also keeps the filter in step with the values.
    const std::pair<const char*, void (TimeDescriptor::*)(std::int64_t)> leading[] = {
        {"day", &TimeDescriptor::setDay},         {"hour", &TimeDescriptor::setHour},
        {"minute", &TimeDescriptor::setMinute},   {"month", &TimeDescriptor::setMonth},
        {"quality", &TimeDescriptor::setQuality}, {"second", &TimeDescriptor::setSecond}};
    for (const auto& [key, setter] : leading) {
        if (json->has(key)) {
            // The binding is copied into a new capture because C++17 does not allow a lambda to
            // capture a structured binding directly.
            ReadInt(*json, key, [&d, setter = setter](std::int64_t v) { (d.*setter)(v); });
        }
    }
    if (json->has("type")) {
        ReadEnum(*json, "type", mapString2TimeType, [&d](TIME_TYPE v) { d.setType(v); });
    }
    if (json->has("unixDate")) {
        ReadInt(*json, "unixDate", [&d](std::int64_t v) { d.setUnixDate(v); });
    }
    if (json->has("year")) {
        ReadInt(*json, "year", [&d](std::int64_t v) { d.setYear(v); });
    }
}

// Reads the JSON the object holds, not the descriptor, so it can also return a text that
// fillFromJson() rejected, such as an unknown type. Missing JSON, a missing key and an unreadable
// value all give an empty result, and the caller cannot tell them apart.
zulutil::Optional<std::string> Time::valueAsString(const std::string& key) const {
    const auto& held = json();
    if (!held || !held->has(key)) {
        return {};
    }
    try {
        return held->getValueAsString(key);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace zulobjects_ZUL::AuthentictimeService
