// What the tests allow each transport, keyed by its kind: the name its tests
// carry, the time and processor share its runs may take, the stories the
// device model cannot see on it, and how its host ends the reads in flight
// at an unplug. The tools never read these.
#ifndef TESTS_TRANSPORT_TOLERANCES_H
#define TESTS_TRANSPORT_TOLERANCES_H

#include <chrono>
#include <string>
#include <vector>

#include "transports.h"

struct TransportTolerances {
    TransportKind kind;
    // One word for it, as the names of the tests run on it carry it.
    std::string name;
    // The share of the CPU a program may take while it waits for the device,
    // as a part of what a busy loop gets in the same window: an emulated
    // processor makes every wake-up cost many times what it does on hardware.
    double idleCpuShare = 0.05;
    // How much longer than on the emulator the same step takes, for the waits
    // and measuring windows of the tests.
    double timeFactor = 1;
    // How much longer than the emulator's a tool's run on the transport may
    // take to show the device to COMMAND: a guest's boot, 10 to 20 s with
    // KVM and minutes without.
    std::chrono::seconds startUp{0};
    // How far the gaps between a reader's lines may stray from those the
    // device kept (a replay's), for the scheduling of a loaded machine and,
    // in a guest, its emulated processors and the virtual console its output
    // comes back over: this much and this share of the gap.
    std::chrono::milliseconds gapSlack{0};
    double gapSlackShare = 0;
    // Where the device model does not see the host's CLEAR_FEATURE
    // (ENDPOINT_HALT) of an endpoint nor the transfers a halted OUT endpoint
    // stalls, why; empty where it does.
    std::string whyNoHaltRequests;
    // Where the tests cannot make the host refuse to detach the kernel's
    // driver, why: only the emulator's kernel is ours to make refuse one.
    std::string whyNoRefusedDetach;
    // The host's controller may end the reads in flight at an unplug with a
    // protocol error (-EPROTO) rather than as a device gone: dummy_hcd does
    // when it finds the gadget's endpoints gone before its hub sees the port
    // empty, which of the two comes first depending on the scheduling (on two
    // busy cores both were seen).
    bool unplugMayFailReadsInFlight = false;
};

inline const TransportTolerances& tolerancesOf(TransportKind kind) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    static const char* const kNoRefusedDetach =
        "a refused detach is the host's kernel's own doing, and only the emulator's kernel is ours to make refuse one";
    // A guest's two processors are emulated: a wake-up costs a few percent
    // of a core there, and every step takes longer.
    static const std::vector<TransportTolerances> all = {
        {TransportKind::Emulator, "Emulator", 0.05, 1, seconds(0), milliseconds(150), 0.1, "", ""},
        {TransportKind::Usbip, "Usbip", 0.25, 2, seconds(160), milliseconds(300), 0.2, "", kNoRefusedDetach},
        {TransportKind::Gadget, "Gadget", 0.25, 2, seconds(160), milliseconds(300), 0.2,
         "the gadget's device controller answers the host's CLEAR_FEATURE and stalls a halted endpoint's "
         "transfers itself; the model sees neither: IN 0x81 counts as cleared once its halt is set (the reports "
         "behind it wait in the controller until the host clears it); a halt of OUT 0x01 stalls nothing the host "
         "writes",
         kNoRefusedDetach, true},
    };
    for (const TransportTolerances& each : all) {
        if (each.kind == kind) {
            return each;
        }
    }
    return all.front();
}

#endif
