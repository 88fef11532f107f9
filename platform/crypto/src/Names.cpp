/*
 * Checks names against a fixed ASCII set; "." and "/" fail, so ".." is refused, as is an empty
 * name.
 */
#include "Names.h"

#include <algorithm>

namespace dornek::sec::crypto {

bool IsSafeName(const std::string& name, std::size_t maxLength) {
    return !name.empty() && name.size() <= maxLength && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace dornek::sec::crypto
