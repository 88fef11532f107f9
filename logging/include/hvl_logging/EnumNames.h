#pragma once

#include <cstddef>

namespace hvl_logging {

// One value of an enumeration and the name logs and reports give it.
template <typename Enum>
struct EnumName {
    Enum value;
    const char* name;
};

// The name `table` gives `value`, or `fallback` when it gives none (a value from outside
// that lies beyond the enumeration). One table per enumeration, written where the names
// are used, instead of one switch per enumeration.
template <typename Enum, std::size_t N>
constexpr const char* NameOf(Enum value, const EnumName<Enum> (&table)[N], const char* fallback) {
    for (const EnumName<Enum>& entry : table) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return fallback;
}

}  // namespace hvl_logging
