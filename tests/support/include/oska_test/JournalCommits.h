#pragma once

// How many transactions reached the journal of a trust store: for tests and benchmarks that
// count durable commits. Header only, no dependencies.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace oska_test {

// Commits in the journal (WAL) of a database since the journal last started over: frames
// that close a transaction carry the database size, the others 0. No journal: 0.
inline int JournalCommits(const std::filesystem::path& database) {
    std::ifstream in(database.string() + "-wal", std::ios::binary);
    const std::vector<unsigned char> wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto word = [&wal](std::size_t at) {
        return (std::uint32_t{wal[at]} << 24) | (std::uint32_t{wal[at + 1]} << 16) | (std::uint32_t{wal[at + 2]} << 8) |
               std::uint32_t{wal[at + 3]};
    };
    constexpr std::size_t kHeader = 32;
    constexpr std::size_t kFrameHeader = 24;
    if (wal.size() < kHeader) {
        return 0;
    }
    const std::size_t pageSize = word(8);
    int commits = 0;
    for (std::size_t at = kHeader; at + kFrameHeader + pageSize <= wal.size(); at += kFrameHeader + pageSize) {
        // Frames with other salts are left over from before the journal started over.
        if (word(at + 8) != word(16) || word(at + 12) != word(20)) {
            break;
        }
        commits += word(at + 4) != 0 ? 1 : 0;
    }
    return commits;
}

}  // namespace oska_test
