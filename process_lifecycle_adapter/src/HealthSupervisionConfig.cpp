/*
 * Locates the health-supervision file and judges whether it can be used. The check goes from the
 * outside in: existence, file type, read permission, readable content, then each key in turn. It
 * stops at the first fault and returns it as text. An absent file is no fault.
 */
#include "HealthSupervisionConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>

#include "ini_file_reader/IniFileReader.h"

namespace process_lifecycle_adapter {

std::string HealthSupervisionConfigPath(const std::string& overridePath, const std::string& componentName) {
    if (!overridePath.empty()) return overridePath;
    return "/etc/" + componentName + "-phm.ini";
}

std::optional<std::uint16_t> ParseSupervisionNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // No digits leave end at begin. Trailing text is accepted: "12abc" gives 12, while "abc", "-1"
    // and "70000" give nothing.
    if (end == begin || errno == ERANGE) return std::nullopt;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

HealthSupervisionFileCheck CheckHealthSupervisionFile(const LifecycleSettings& settings,
                                                      const std::string& componentName) {
    HealthSupervisionFileCheck check;
    check.path = HealthSupervisionConfigPath(settings.healthSupervisionFile, componentName);
    struct stat info {};
    if (::stat(check.path.c_str(), &info) != 0) {
        // Saved at once, because later library calls may change errno.
        const int error = errno;
        if (error != ENOENT) check.fault = std::string("cannot be examined: ") + std::strerror(error);
        // Any error but ENOENT, such as a directory that may not be searched, counts as present
        // with a fault.
        check.present = error != ENOENT;
        return check;
    }
    check.present = true;
    if (!S_ISREG(info.st_mode)) {
        check.fault = "not a regular file";
        return check;
    }
    if (::access(check.path.c_str(), R_OK) != 0) {
        check.fault = "not readable by this user (uid " + std::to_string(::geteuid()) + ")";
        return check;
    }
    auto values = std::make_shared<std::unordered_map<std::string, std::string>>();
    // Starting from empty texts lets a key the reader did not fill show up as missing below.
    for (const char* key : kHealthSupervisionKeys) (*values)[key] = "";
    ini_file_reader::IniFileReader reader;
    if (reader.ReadIniFile(check.path, values, true) < 0) {
        check.fault = "a line longer than 2000 characters or a byte outside 7-bit ASCII (see the line before)";
        return check;
    }
    std::uint16_t numbers[4] = {};
    for (std::size_t i = 0; i < std::size(kHealthSupervisionKeys); ++i) {
        const char* key = kHealthSupervisionKeys[i];
        const std::string& text = (*values)[key];
        if (text.empty()) {
            check.fault = std::string("key \"") + key + "\" missing";
            return check;
        }
        if (i == 0) continue;  // instance-id: any text
        const auto number = ParseSupervisionNumber(text);
        if (!number) {
            check.fault = std::string("key \"") + key + "\" is " + text + ", not a whole number from 0 to 65535";
            return check;
        }
        // Shifted by one because instance-id has no number: index 2 is the cycle and 3 the
        // expected indications.
        numbers[i - 1] = *number;
    }
    const std::uint16_t cycle = numbers[2];
    const std::uint16_t indications = numbers[3];
    // Divides before multiplying, to agree with the whole 100 ms steps of GetIAmAliveTime: cycle
    // 10 with 4 indications gives 2 steps, 200 ms. Cycle 3 with 5 gives 0, meaning none. The test
    // also prevents a division by zero.
    if (cycle != 0 && indications != 0) check.alivePeriod = std::chrono::milliseconds(cycle / indications * 100);
    return check;
}

}  // namespace process_lifecycle_adapter
