// How the tests run on every transport name theirs: "Emulator", "Usbip", "Gadget".
#ifndef TESTS_TRANSPORT_NAMES_H
#define TESTS_TRANSPORT_NAMES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "transports.h"

// A transport as gtest prints a test's parameter, in failure messages too.
inline void PrintTo(TransportKind kind, std::ostream* out) {
    *out << transportOf(kind).name;
}

// The part of a test's name that says its transport.
inline std::string transportName(const testing::TestParamInfo<TransportKind>& info) {
    return transportOf(info.param).name;
}

#endif
