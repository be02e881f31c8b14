// Linked into the test binary that runs inside the guest, as root.
#include "transport_fixture.h"

const std::vector<TransportKind>& servedTransports() {
    return guestTransports();
}
