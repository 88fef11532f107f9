#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace process_lifecycle_adapter::test {

// Number of threads of process `pid` with the name `name` (as set by pthread_setname_np).
inline std::size_t CountThreadsNamed(pid_t pid, const std::string& name) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        if (std::getline(comm, threadName) && threadName == name) ++count;
    }
    return count;
}

}  // namespace process_lifecycle_adapter::test
