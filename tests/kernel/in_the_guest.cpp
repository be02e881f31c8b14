// Linked into the test binary that runs inside the guest, as root.
#include "transport_fixture.h"

const std::vector<TransportKind>& servedTransports() {
    static const std::vector<TransportKind> served{TransportKind::Usbip, TransportKind::Gadget};
    return served;
}
