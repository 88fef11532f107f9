#pragma once

#include <cstddef>
#include <span>

namespace dornek::sec::crypto {

// A copy of a key in memory of its own: kept out of swap (mlock) and core dumps while it
// lives, overwritten with zeros before it is released. Locking is best effort: where the
// memory-lock limit refuses it, the key is still wiped on release.
class LockedKey {
public:
    explicit LockedKey(std::span<const unsigned char> key);
    ~LockedKey();
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;

    bool Valid() const { return memory_ != nullptr; }
    bool Locked() const { return locked_; }
    std::span<const unsigned char> Bytes() const { return {memory_, size_}; }

private:
    unsigned char* memory_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    bool locked_ = false;
};

}  // namespace dornek::sec::crypto
