#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace dornek::sec::crypto {

// Allocator for buffers that hold key material: memory is wiped before it is handed back,
// also when a vector grows and releases its old storage.
template <typename T>
class CryptoAllocator {
public:
    using value_type = T;

    CryptoAllocator() noexcept = default;
    template <typename U>
    CryptoAllocator(const CryptoAllocator<U>& /*other*/) noexcept  // NOLINT(google-explicit-constructor)
    {}

    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }

    void deallocate(T* pointer, std::size_t count) noexcept {
        if (pointer != nullptr) {
            OPENSSL_cleanse(pointer, count * sizeof(T));
        }
        ::operator delete(pointer);
    }

    template <typename U>
    bool operator==(const CryptoAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

// Bytes that may be secret (keys, records, plaintexts); wiped on release.
using CryptoBuffer = std::vector<unsigned char, CryptoAllocator<unsigned char>>;

}  // namespace dornek::sec::crypto
