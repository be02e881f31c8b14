// The outer bounds of the tests' waits. A test waits for what happened (a
// line, a count, a process gone); a bound only ends a wait for something that
// never comes, so it is set for a slow machine and stretched by one factor:
// REPORTMON_TEST_TIME_FACTOR from the environment, for a machine slower or
// busier than those the bounds were set on, times the transport's timeFactor
// (transport_tolerances.h).
#ifndef TESTS_TIME_BOUNDS_H
#define TESTS_TIME_BOUNDS_H

#include <chrono>
#include <cstdlib>

// REPORTMON_TEST_TIME_FACTOR, a number of at least 1; 1 when unset or not one.
inline double machineTimeFactor() {
    static const double factor = [] {
        const char* text = std::getenv("REPORTMON_TEST_TIME_FACTOR");
        char* end = nullptr;
        double value = text != nullptr ? std::strtod(text, &end) : 1;
        return end != text && end != nullptr && *end == '\0' && value >= 1 ? value : 1.0;
    }();
    return factor;
}

// `base` stretched by the machine's factor and `transportFactor`.
inline std::chrono::milliseconds scaledBound(std::chrono::milliseconds base, double transportFactor = 1) {
    return std::chrono::milliseconds(static_cast<long long>(base.count() * transportFactor * machineTimeFactor()));
}

#endif
