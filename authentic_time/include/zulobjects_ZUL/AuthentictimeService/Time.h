/*
 * Models one entry of the time service's "times" resource as optional fields that travel between
 * JSON, queries and typed getters. TimeDescriptor owns the field values and the query settings,
 * and Time wraps a descriptor and fills it from delivered JSON. The typed getters of Time read
 * that descriptor, whereas its AsString getters go back to the JSON itself. The enumerations and
 * their two-way maps translate between numbers in code and texts on the wire. Readers must test
 * isValid() before getValue(), because a delivery may leave out a field or carry a bad one.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zul/QueryOptions.h"
#include "zul/XObject.h"
#include "zul/XObjectDescriptor.h"
#include "zulutil/JsonObject.h"
#include "zulutil/Optional.h"

namespace zulobjects_ZUL::AuthentictimeService {

enum TIME_AVAILABLE : std::int32_t { Init = 0, PhysicalValue = 1 };
// The type tells which kind of time an element carries. AuthenticTimeAccess passes on unixDate
// from an element subscription just for CurrentAuthenticTime and ignores an AuthenticationTime
// there.
enum TIME_TYPE : std::int32_t { CurrentAuthenticTime = 0, AuthenticationTime = 1 };
// Scoped: the field names would otherwise crowd the namespace (type, id, name...).
enum class TIME_FIELDS : std::int32_t {
    available = 0,
    day = 1,
    hour = 2,
    minute = 3,
    month = 4,
    quality = 5,
    second = 6,
    type = 7,
    unixDate = 8,
    year = 9,
    // id, name and uri have no Optional in TimeDescriptor; the id is read through the base class
    // descriptor.
    id = 10,
    name = 11,
    uri = 12
};

// Each enumeration has one map per direction, so a new enumerator needs an entry in both. The maps
// are built at run time, so a static initialiser in another translation unit cannot count on them
// being filled yet.
extern const std::map<TIME_AVAILABLE, std::string> mapTimeAvailable2String;
extern const std::map<std::string, TIME_AVAILABLE> mapString2TimeAvailable;
extern const std::map<TIME_TYPE, std::string> mapTimeType2String;
extern const std::map<std::string, TIME_TYPE> mapString2TimeType;
extern const std::map<TIME_FIELDS, std::string> mapTimeFields2String;
extern const std::map<std::string, TIME_FIELDS> mapString2TimeFields;

// "Text(number)", or "unknown value(number)" for a value without text.
std::string to_string(TIME_AVAILABLE value);
// The fixed underlying type lets any 32-bit number be held in the enumeration, which is why a
// value without text has to be handled: 7 gives "unknown value(7)".
std::string to_string(TIME_TYPE value);

// Checks isValid() first, so getValue() is not called on an unset Optional. The type E needs its
// own to_string overload, as the two enumerations above have.
template <typename E>
std::string to_string(const zulutil::Optional<E>& value) {
    return value.isValid() ? to_string(value.getValue()) : std::string("optional invalid");
}

using SortByTimeFields = std::vector<std::pair<zul::QueryOptions::SORTBY_OPERATOR, TIME_FIELDS>>;

// Field texts of the values; a value without text throws std::out_of_range.
std::vector<std::string> getTimeVectorAsStringVector(const std::vector<TIME_FIELDS>& fields);
// Takes a vector of pairs and not a map, so the caller's order of sort keys is kept, and so is a
// repeated field.
zul::QueryOptions::SortBy getSortByFieldsAsStringVector(const SortByTimeFields& sortBy);

// Names an element of "times" (or the whole resource) and carries its field values.
class TimeDescriptor : public zul::XObjectDescriptor {
public:
    TimeDescriptor();
    ~TimeDescriptor() override = default;
    // Declaring the copy operations suppresses the implicit move operations, so std::move on a
    // descriptor still copies it and leaves the source intact.
    TimeDescriptor(const TimeDescriptor&) = default;
    TimeDescriptor& operator=(const TimeDescriptor&) = default;

    // The qualified call is needed: a plain getId() here would call this override again without
    // end.
    std::string getId() const override { return zul::XObjectDescriptor::getId(); }
    std::shared_ptr<zulutil::JsonObject> getAsJson() const override;
    std::shared_ptr<zulutil::JsonObject> getAsZULBody() const override;

    // Each setter also adds the key and value to the filter (enumerations as text).
    void setAvailable(TIME_AVAILABLE value);
    void setDay(std::int64_t value);
    void setHour(std::int64_t value);
    void setMinute(std::int64_t value);
    void setMonth(std::int64_t value);
    void setQuality(std::int64_t value);
    void setSecond(std::int64_t value);
    void setType(TIME_TYPE value);
    void setUnixDate(std::int64_t value);
    void setYear(std::int64_t value);

    // These getters return references into the descriptor, which are valid only as long as it
    // lives and show later setter calls. Copy the Optional to keep a value.
    const zulutil::Optional<TIME_AVAILABLE>& getAvailable() const { return available_; }
    const zulutil::Optional<std::int64_t>& getDay() const { return day_; }
    const zulutil::Optional<std::int64_t>& getHour() const { return hour_; }
    const zulutil::Optional<std::int64_t>& getMinute() const { return minute_; }
    const zulutil::Optional<std::int64_t>& getMonth() const { return month_; }
    const zulutil::Optional<std::int64_t>& getQuality() const { return quality_; }
    const zulutil::Optional<std::int64_t>& getSecond() const { return second_; }
    const zulutil::Optional<TIME_TYPE>& getType() const { return type_; }
    const zulutil::Optional<std::int64_t>& getUnixDate() const { return unixDate_; }
    const zulutil::Optional<std::int64_t>& getYear() const { return year_; }

    void setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel);
    void setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                         const std::vector<TIME_FIELDS>& expandFields, const SortByTimeFields& sortBy);
    // This overload and the next differ only in the type of the offset. A literal 0 selects this
    // numeric one, because an integer conversion ranks above building a std::string, while "0" in
    // quotes selects the text one.
    void setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                         const std::vector<TIME_FIELDS>& expandFields, const SortByTimeFields& sortBy,
                         std::int64_t limit, std::int64_t offset);
    void setQueryOptions(const std::vector<TIME_FIELDS>& fields, int expandLevel,
                         const std::vector<TIME_FIELDS>& expandFields, const SortByTimeFields& sortBy,
                         std::int64_t limit, const std::string& offset);
    // Limit and offset have separate method names because both are 64-bit integers after the same
    // leading parameters, so overloads of one name could not be told apart.
    void setQueryOptionsLimit(const std::vector<TIME_FIELDS>& fields, int expandLevel, std::int64_t limit);
    void setQueryOptionsOffset(const std::vector<TIME_FIELDS>& fields, int expandLevel, std::int64_t offset);
    void setQueryOptionsOffset(const std::vector<TIME_FIELDS>& fields, int expandLevel, const std::string& offset);

private:
    void addFields(zulutil::JsonObject& json) const;

    // Optional keeps "not set" apart from zero: a unixDate of 0 is a valid time at the epoch,
    // while an unset one means that no value was given.
    zulutil::Optional<TIME_AVAILABLE> available_;
    zulutil::Optional<std::int64_t> day_;
    zulutil::Optional<std::int64_t> hour_;
    zulutil::Optional<std::int64_t> minute_;
    zulutil::Optional<std::int64_t> month_;
    zulutil::Optional<std::int64_t> quality_;
    zulutil::Optional<std::int64_t> second_;
    zulutil::Optional<TIME_TYPE> type_;
    zulutil::Optional<std::int64_t> unixDate_;
    zulutil::Optional<std::int64_t> year_;
};

// One element of "times". Bad values in the JSON are logged and skipped; the other
// fields are still read.
class Time : public zul::XObject<TimeDescriptor> {
public:
    // A Time built this way holds no JSON, so its AsString getters return an empty Optional until
    // fillFromJson() has supplied some.
    Time() = default;
    explicit Time(const std::shared_ptr<zulutil::JsonObject>& json);

    static const std::string& getServiceName();   // "AuthenticTime"
    static const std::string& getResourceName();  // "times"

    // Success is judged field by field and not for the whole element: on a fresh Time, a bad "day"
    // leaves getDay() invalid while a good "unixDate" beside it can still be used.
    void fillFromJson(const std::shared_ptr<zulutil::JsonObject>& json) override;

    // Unlike the descriptor's getters, these return copies, so a result stays usable after the
    // Time is gone.
    zulutil::Optional<TIME_AVAILABLE> getAvailable() const { return getDescriptor().getAvailable(); }
    zulutil::Optional<std::int64_t> getDay() const { return getDescriptor().getDay(); }
    zulutil::Optional<std::int64_t> getHour() const { return getDescriptor().getHour(); }
    zulutil::Optional<std::int64_t> getMinute() const { return getDescriptor().getMinute(); }
    zulutil::Optional<std::int64_t> getMonth() const { return getDescriptor().getMonth(); }
    zulutil::Optional<std::int64_t> getQuality() const { return getDescriptor().getQuality(); }
    zulutil::Optional<std::int64_t> getSecond() const { return getDescriptor().getSecond(); }
    zulutil::Optional<TIME_TYPE> getType() const { return getDescriptor().getType(); }
    zulutil::Optional<std::int64_t> getUnixDate() const { return getDescriptor().getUnixDate(); }
    zulutil::Optional<std::int64_t> getYear() const { return getDescriptor().getYear(); }

    // The key's value as text from the JSON held; empty without JSON or key.
    zulutil::Optional<std::string> getDayAsString() const { return valueAsString("day"); }
    zulutil::Optional<std::string> getHourAsString() const { return valueAsString("hour"); }
    zulutil::Optional<std::string> getMinuteAsString() const { return valueAsString("minute"); }
    zulutil::Optional<std::string> getMonthAsString() const { return valueAsString("month"); }
    zulutil::Optional<std::string> getQualityAsString() const { return valueAsString("quality"); }
    zulutil::Optional<std::string> getSecondAsString() const { return valueAsString("second"); }
    zulutil::Optional<std::string> getUnixDateAsString() const { return valueAsString("unixDate"); }
    zulutil::Optional<std::string> getYearAsString() const { return valueAsString("year"); }

private:
    // Looks in the JSON and not in the descriptor, so the text of a value that was skipped as bad
    // can still be read, for instance for a log line.
    zulutil::Optional<std::string> valueAsString(const std::string& key) const;
};

}  // namespace zulobjects_ZUL::AuthentictimeService
