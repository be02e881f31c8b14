#include "hex.h"

std::string hex(unsigned value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (; value != 0 || static_cast<int>(text.size()) < digits; value >>= 4) {
        text.insert(text.begin(), kDigits[value & 0xf]);
    }
    return text;
}

std::string hexBytes(const std::vector<uint8_t>& bytes, const std::string& before) {
    std::string text;
    text.reserve(bytes.size() * (2 + before.size()));
    for (uint8_t byte : bytes) {
        text += before + hex(byte, 2);
    }
    return text;
}
