#pragma once

#include <cstddef>

namespace dornek::sec::crypto {

// True when the `length` bytes at `a` and `b` are equal. The time taken depends on the
// length only, never on where the bytes differ: for MAC tags and other secrets.
[[nodiscard]] bool EqualInConstantTime(const void* a, const void* b, std::size_t length);

}  // namespace dornek::sec::crypto
