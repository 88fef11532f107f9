#pragma once

#include <memory>
#include <string>
#include <unordered_map>

namespace ini_file_reader {

// Reads key=value lines of a text file into a string map. No sections (their header
// lines are skipped and all keys share one map), no quoting, no escapes.
//
// An empty map collects every key of the file. A map that already holds keys is filled
// in: only those keys take the file's values, and only when the whole file was read
// without error; keys the file lacks keep their values.
class IniFileReaderIf {
public:
    using Map = std::unordered_map<std::string, std::string>;

    virtual ~IniFileReaderIf() = default;
    // Same as ReadIniFile(path, map, true).
    [[nodiscard]] virtual int ReadIniFile(std::string path, std::shared_ptr<Map> map) = 0;
    // Returns the number of lines read (comments, sections and empty lines included), or
    // -1 when the file cannot be read, a line is longer than 2000 characters or holds a
    // byte outside 7-bit ASCII. With `removeWhitespace` every white-space character of a
    // line is removed, also inside keys and values. The first occurrence of a key wins.
    [[nodiscard]] virtual int ReadIniFile(std::string path, std::shared_ptr<Map> map, bool removeWhitespace) = 0;
};

}  // namespace ini_file_reader
