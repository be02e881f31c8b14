// Small helpers for comparing what a child printed.
#ifndef SIM_OUTPUT_TEXT_H
#define SIM_OUTPUT_TEXT_H

#include <string>

// How often `what` occurs in `text`, without overlaps.
int countOccurrences(const std::string& text, const std::string& what);
// `text`, `times` times over.
std::string repeated(const std::string& text, int times);

#endif
