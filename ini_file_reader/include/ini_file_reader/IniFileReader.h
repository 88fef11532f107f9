/*
 * Declares a reader whose two public overloads share one private parser, so they differ only in
 * whether white space is removed.
 */
#pragma once

#include "ini_file_reader/IniFileReaderIf.h"

namespace ini_file_reader {

class IniFileReader : public IniFileReaderIf {
public:
    // Longest accepted line, without its line feed.
    static constexpr std::size_t kMaxLineLength = 2000;

    IniFileReader() = default;
    [[nodiscard]] int ReadIniFile(std::string path, std::shared_ptr<Map> map) override;
    [[nodiscard]] int ReadIniFile(std::string path, std::shared_ptr<Map> map, bool removeWhitespace) override;

private:
    // Both overloads return its line count or -1 unchanged.
    [[nodiscard]] int Parse(const std::string& path, const std::shared_ptr<Map>& map, bool removeWhitespace);
};

}  // namespace ini_file_reader
