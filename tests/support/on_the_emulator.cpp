// Linked into the test binaries that run under umockdev-wrapper.
#include "transport_fixture.h"

const std::vector<TransportKind>& servedTransports() {
    static const std::vector<TransportKind> served{TransportKind::Emulator};
    return served;
}
