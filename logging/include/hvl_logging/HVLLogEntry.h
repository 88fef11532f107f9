#pragma once

#include <string>

namespace hvl_logging {

// Builds the text of one record as a chain of appends.
class HVLLogEntry {
public:
    HVLLogEntry() = default;
    HVLLogEntry(const std::string& text) : text_(text) {}                  // NOLINT(google-explicit-constructor)
    HVLLogEntry(std::string&& text) : text_(std::move(text)) {}            // NOLINT(google-explicit-constructor)
    HVLLogEntry(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT(google-explicit-constructor)

    const std::string& Get() const { return text_; }
    void Clear() { text_.clear(); }

    HVLLogEntry& operator<<(long value);
    HVLLogEntry& operator<<(long long value);
    HVLLogEntry& operator<<(unsigned long value);
    HVLLogEntry& operator<<(unsigned long long value);
    HVLLogEntry& operator<<(int value);
    HVLLogEntry& operator<<(unsigned int value);
    HVLLogEntry& operator<<(unsigned short value);
    // Appended as a decimal number, never as a character.
    HVLLogEntry& operator<<(unsigned char value);
    HVLLogEntry& operator<<(const std::string& text);
    HVLLogEntry& operator<<(const char* text);

    // "0x" and lower-case hexadecimal without leading zeros.
    HVLLogEntry& insertAsHex(unsigned char value);

private:
    std::string text_;
};

}  // namespace hvl_logging
