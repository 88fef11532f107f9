#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The entry points every harness in this folder provides (LLVMFuzzerInitialize optionally).
// libFuzzer calls them when fuzzing; replay_main.cpp calls them for each stored input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace oska::fuzz {

// A file (mode 0600, in a private directory) holding exactly the input, for parsers that
// only read from a path. One at a time per process; removed when the object goes.
class InputFile {
public:
    InputFile(const std::uint8_t* data, std::size_t size);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Sends the service's and the web-service layer's log output nowhere: a harness runs
// millions of inputs and the logs are not what it checks.
void SilenceLogs();

// Splits the input at line feeds (the last part may be empty).
std::vector<std::string> Lines(std::string_view text);

}  // namespace oska::fuzz
