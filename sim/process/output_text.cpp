/*
 * Counts and builds repeated text with plain string operations.
 */
#include "output_text.h"

int countOccurrences(const std::string& text, const std::string& what) {
    int count = 0;
    // Resuming past the whole match makes "aa" in "aaaa" count 2, not 3.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}
