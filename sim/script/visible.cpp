/*
 * Turns bytes into printable ASCII of bounded length, each byte on its own, so a UTF-8 letter
 * becomes several escapes.
 */
#include "visible.h"

#include <cstdio>

std::string visible(const std::string& word) {
    std::string shown;
    for (size_t i = 0; i < word.size() && i < kMaxShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c < 0x20 || c >= 0x7f) {
            // Four characters and the closing null.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (word.size() > kMaxShownBytes) {
        shown += "...";
    }
    return shown;
}
