// The stories a transport cannot serve, listed in one place (listed_skips.cpp)
// with the reason each skips for. A story skips for its transport only
// through SKIP_WHERE_UNABLE; once the tests of a process have run, what they
// skipped that way is compared with the list: a story skipped where it is not
// listed, skipped for another reason, or listed and run, fails the process.
// Other skips (a guest that cannot boot here) are the machine's, not listed.
#ifndef TESTS_LISTED_SKIPS_H
#define TESTS_LISTED_SKIPS_H

#include <gtest/gtest.h>

#include <string>

#include "transports.h"

// What a skip's message starts with when the transport cannot serve the story.
inline constexpr const char* kUnableToServe = "the transport cannot serve this story: ";

// Skips the story when `why`, what the transport cannot do, is not empty.
#define SKIP_WHERE_UNABLE(why)                                                  \
    if (const std::string whyUnable = (why); whyUnable.empty()) {              \
    } else                                                                      \
        GTEST_SKIP() << kUnableToServe << whyUnable

// A story that skips on one transport: "Suite.Story" as gtest names it, before
// the "/Transport" of its parameter, and what the transport cannot do, as the
// story's own skip says it (a field or a fault of its TransportInfo).
struct ListedSkip {
    const char* story;
    TransportKind transport;
    std::string (*reason)(const TransportInfo&);
};

// Where the listed reason of `testName` ("Suite.Story/Transport") is found,
// null when the test is not listed.
const ListedSkip* listedSkipOf(const std::string& testName);

#endif
