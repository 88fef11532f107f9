// The INI reader: the health-management settings file and every other key=value file.
#include <cstdlib>
#include <memory>

#include "FuzzTarget.h"
#include "ini_file_reader/IniFileReader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const oska::fuzz::InputFile file(data, size);
    for (const bool removeWhitespace : {false, true}) {
        auto map = std::make_shared<ini_file_reader::IniFileReader::Map>();
        ini_file_reader::IniFileReader reader;
        const int result = reader.ReadIniFile(file.Path(), map, removeWhitespace);
        // Every key and value the reader hands out is a part of one accepted line.
        for (const auto& [key, value] : *map) {
            if (key.size() > ini_file_reader::IniFileReader::kMaxLineLength ||
                value.size() > ini_file_reader::IniFileReader::kMaxLineLength) {
                std::abort();
            }
        }
        (void)result;
    }
    return 0;
}
