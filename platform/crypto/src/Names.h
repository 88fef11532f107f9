#pragma once

#include <cstddef>
#include <string>

namespace dornek::sec::crypto {

// Letters, digits, "-" and "_", 1 to `maxLength` characters: such a name can neither reach
// outside a directory nor change the meaning of a path.
bool IsSafeName(const std::string& name, std::size_t maxLength);

inline constexpr std::size_t kMaxTrustStoreIdLength = 64;
inline constexpr std::size_t kMaxItemNameLength = 128;

}  // namespace dornek::sec::crypto
