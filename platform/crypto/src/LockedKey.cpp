#include "LockedKey.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace dornek::sec::crypto {

LockedKey::LockedKey(std::span<const unsigned char> key) : size_(key.size()) {
    // Whole pages of their own, so that locking and excluding from dumps touch nothing else.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = std::max<std::size_t>(page, (key.size() + page - 1) / page * page);
    void* memory = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    memory_ = static_cast<unsigned char*>(memory);
    locked_ = ::mlock(memory_, mapped_) == 0;
    // Best effort, like mlock: the key stays usable when the kernel refuses.
    static_cast<void>(::madvise(memory_, mapped_, MADV_DONTDUMP));
    std::copy(key.begin(), key.end(), memory_);
}

LockedKey::~LockedKey() {
    if (memory_ == nullptr) {
        return;
    }
    OPENSSL_cleanse(memory_, mapped_);
    if (locked_) {
        ::munlock(memory_, mapped_);
    }
    ::munmap(memory_, mapped_);
}

}  // namespace dornek::sec::crypto
