/*
 * Reads a key=value text file into a string map and returns the number of lines, or -1. Parse
 * pulls one line at a time through ReadLine, gives up at the first read error, overlong line or
 * non-ASCII byte, and splits the rest at the equals sign. Whether the caller's map was empty at
 * the start decides where values go: straight into it, or into a local map that is copied over at
 * the end.
 */
#include "ini_file_reader/IniFileReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hvl_logging/HVLLogging.h"

namespace ini_file_reader {

namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

constexpr const char* kPrefix = "IniFileReader: ";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class LineResult { kLine, kEndOfFile, kTooLong, kReadError };

// Reads one line without its line feed. Stops storing after kMaxLineLength + 1
// characters, so an endless line cannot exhaust memory.
LineResult ReadLine(std::FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(file)) != EOF) {
        if (c == '\n') return LineResult::kLine;
        // Tested before storing, so 2000 characters followed by a line feed pass, while a 2001st
        // character ends the read.
        if (line.size() == IniFileReader::kMaxLineLength) return LineResult::kTooLong;
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(file)) return LineResult::kReadError;
    // A last line without a line feed still counts, and a final line feed adds no empty line:
    // "a=1" gives one line with or without it.
    return line.empty() ? LineResult::kEndOfFile : LineResult::kLine;
}

bool IsAscii(const std::string& line) {
    for (char c : line) {
        // Plain char may be signed; without the cast, bytes from 128 up could compare as negative
        // and pass.
        if (static_cast<unsigned char>(c) >= 128) return false;
    }
    return true;
}

void RemoveWhitespace(std::string& line) {
    std::erase_if(line,
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; });
}

void LogReadFailure(const std::string& path, int error) {
    HVLLogging::LogError(HVLLogEntry(kPrefix) << "Reading file " << path << " failed: " << std::strerror(error));
}

void LogFormatError(const std::string& path, const char* reason) {
    HVLLogging::LogError(HVLLogEntry(kPrefix) << reason);
    HVLLogging::LogError(HVLLogEntry(kPrefix) << "Error reading file " << path);
}

}  // namespace

int IniFileReader::ReadIniFile(std::string path, std::shared_ptr<Map> map) { return Parse(path, map, true); }

int IniFileReader::ReadIniFile(std::string path, std::shared_ptr<Map> map, bool removeWhitespace) {
    return Parse(path, map, removeWhitespace);
}

int IniFileReader::Parse(const std::string& path, const std::shared_ptr<Map>& map, bool removeWhitespace) {
    File file(std::fopen(path.c_str(), "re"));
    if (!file) {
        LogReadFailure(path, errno);
        return -1;
    }
    // Decided before reading, because an empty map is filled directly and stops being empty at the
    // first key; those keys stay in it if a later line fails.
    const bool fillIn = !map->empty();
    Map fileValues;
    Map& target = fillIn ? fileValues : *map;

    int lineCount = 0;
    std::string line;
    while (true) {
        // Clears any older error code, so a failed read that sets none is logged as EIO.
        errno = 0;
        const LineResult result = ReadLine(file.get(), line);
        if (result == LineResult::kEndOfFile) break;
        if (result == LineResult::kReadError) {
            // A failed read (a directory, an I/O error) must not pass for a short file.
            LogReadFailure(path, errno != 0 ? errno : EIO);
            return -1;
        }
        ++lineCount;
        if (result == LineResult::kTooLong) {
            LogFormatError(path, "Incorrect format. Line too long.");
            return -1;
        }
        if (!IsAscii(line)) {
            LogFormatError(path, "Incorrect format. Non-ASCII character in file.");
            return -1;
        }
        // Must precede the test below: with removal on, " #a=1" is a comment; with it off, the
        // line yields the key " #a".
        if (removeWhitespace) RemoveWhitespace(line);
        if (line.empty() || line.front() == '#' || line.front() == '[') continue;

        // Only the first equals sign splits: "a=b=c" gives key "a" and value "b=c".
        const auto separator = line.find('=');
        if (separator == std::string::npos) {
            HVLLogging::LogWarning(HVLLogEntry(kPrefix)
                                   << "No \"=\" in line " << lineCount << " of file " << path << ", line skipped");
            continue;
        }
        // emplace keeps an existing entry: the first occurrence of a key wins.
        target.emplace(line.substr(0, separator), line.substr(separator + 1));
    }

    HVLLogging::LogDebug(HVLLogEntry(kPrefix) << "Settings read from file " << path);
    if (fillIn) {
        for (auto& [key, value] : *map) {
            auto found = fileValues.find(key);
            if (found != fileValues.end()) value = found->second;
        }
    }
    return lineCount;
}

}  // namespace ini_file_reader
