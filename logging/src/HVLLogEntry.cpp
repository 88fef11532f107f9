/*
 * Appends numbers and text to the one string an entry holds. The integer operators share a decimal
 * helper, and each operator returns the entry itself, so calls chain and the text grows from left
 * to right.
 */
#include "hvl_logging/HVLLogEntry.h"

#include <charconv>
#include <cstdio>

namespace hvl_logging {
namespace {

template <typename T>
void AppendDecimal(std::string& text, T value) {
    // The longest case, the lowest signed 64-bit value, takes 20 characters with its sign;
    // to_chars writes no terminator, so the append relies on the end pointer.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;  // 24 characters hold every 64-bit value
    text.append(buffer, end);
}

}  // namespace

HVLLogEntry& HVLLogEntry::operator<<(long value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(long long value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(unsigned long value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(unsigned long long value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(int value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(unsigned int value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(unsigned short value) {
    AppendDecimal(text_, value);
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(unsigned char value) {
    AppendDecimal(text_, static_cast<unsigned int>(value));
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(const std::string& text) {
    text_ += text;
    return *this;
}
HVLLogEntry& HVLLogEntry::operator<<(const char* text) {
    // A null pointer adds nothing and the chain goes on; appending it to the string would be
    // undefined.
    if (text != nullptr) text_ += text;
    return *this;
}

HVLLogEntry& HVLLogEntry::insertAsHex(unsigned char value) {
    char buffer[8];
    // At most four characters and a terminator: 10 gives "0xa", 255 gives "0xff".
    int written = std::snprintf(buffer, sizeof(buffer), "0x%x", static_cast<unsigned int>(value));
    text_.append(buffer, static_cast<std::size_t>(written));
    return *this;
}

}  // namespace hvl_logging
