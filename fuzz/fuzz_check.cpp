/*
 * Prints a failed check's text and aborts, even under NDEBUG, unlike assert.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

void fuzzCheck(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: does not hold: %s\n", what);
        std::abort();
    }
}
