/*
 * Gives the harnesses their shared helpers: input bytes placed in a real file, logging turned
 * down, and text split into lines. Each InputFile writes to the same name inside a directory that
 * is created on first use and removed when the process exits normally.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "FuzzTarget.h"
#include "hvl_logging/HVLLogging.h"
#include "zulutil/LoggerFactory.h"

namespace oska::fuzz {
namespace {

class SilentLogger : public zulutil::ILogger {
public:
    void trace(const std::string&) override {}
    void debug(const std::string&) override {}
    void info(const std::string&) override {}
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
    void system(const std::string&) override {}
    // Answering false lets callers that ask first skip building their text.
    bool isTrace() override { return false; }
    bool isDebug() override { return false; }
    bool isInfo() override { return false; }
    bool isWarning() override { return false; }
    bool isError() override { return false; }
    bool isSystem() override { return false; }
    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string&) override {
        return std::make_shared<SilentLogger>();
    }
};

class SilentLoggerFactory : public zulutil::LoggerFactory {
public:
    std::unique_ptr<zulutil::ILogger> createLogger(const std::string&) override {
        return std::make_unique<SilentLogger>();
    }
};

// One private directory per process, removed at exit; inputs are written to a plain file
// there because some readers refuse symbolic links (so no /proc/self/fd path).
const std::string& InputDirectory() {
    static const std::string directory = [] {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, so
        // afterwards pattern holds the real directory name.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/oska-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // The atexit handler must be a plain function pointer and so cannot capture the path. This
        // static is constructed before the handler is registered, so it is destroyed only after
        // the handler has run.
        static const std::string removeAtExit = pattern;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        return pattern;
    }();
    return directory;
}

}  // namespace

InputFile::InputFile(const std::uint8_t* data, std::size_t size) : path_(InputDirectory() + "/input") {
    // O_TRUNC discards what an earlier input may have left under this fixed name. An input of size
    // 0 leaves an empty file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path_);
    }
    std::size_t written = 0;
    while (written < size) {
        // write may take fewer bytes than asked, so the loop continues from what was actually
        // written.
        const ssize_t n = ::write(fd, data + written, size - written);
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("writing " + path_ + " failed");
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

InputFile::~InputFile() { ::unlink(path_.c_str()); }

void SilenceLogs() {
    hvl_logging::HVLLogging::InitLogging("FUZZ", hvl_logging::EHVLLogLevel::kFatal);
    zulutil::LoggerFactory::setDefaultLoggerFactory(std::make_shared<SilentLoggerFactory>());
}

// "a\nb\n" gives "a", "b" and "", and empty text gives one empty string, so the result has at
// least one element.
std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace oska::fuzz
