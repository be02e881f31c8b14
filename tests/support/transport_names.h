// How the tests run on every transport name theirs (transport_tolerances.h).
#ifndef TESTS_TRANSPORT_NAMES_H
#define TESTS_TRANSPORT_NAMES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transport_tolerances.h"

// A transport as gtest prints a test's parameter, in failure messages too.
inline void PrintTo(TransportKind kind, std::ostream* out) {
    *out << tolerancesOf(kind).name;
}

// The part of a test's name that says its transport.
inline std::string transportName(const testing::TestParamInfo<TransportKind>& info) {
    return tolerancesOf(info.param).name;
}

// The transports that serve in the guest, in the table's order.
inline const std::vector<TransportKind>& guestTransports() {
    static const std::vector<TransportKind> inGuest = [] {
        std::vector<TransportKind> kinds;
        for (const TransportInfo& transport : transports()) {
            if (transport.inGuest) {
                kinds.push_back(transport.kind);
            }
        }
        return kinds;
    }();
    return inGuest;
}

#endif
