// Readers measured against the floor loop at the same time, through the
// kernel of the guest: each round, a reader and the floor read paced reports
// from a device each, both served by this process on one clock, so that both
// meet the same load of the machine and of the emulated CPU.
#ifndef BENCH_SIDE_BY_SIDE_H
#define BENCH_SIDE_BY_SIDE_H

#include <vector>

#include "progress.h"
#include "readers.h"
#include "results.h"
#include "side_by_side_results.h"
#include "transports.h"

// The readers marked sideBySide (reportmon, usbhid-dump and the hidapi loop,
// those this build has), each against the floor, on devices of `transport`: `reports` paced reports a round, `rounds` rounds, and in
// every round the control: the floor against a copy of itself that spends
// about 5 % more, timed first. The two devices swap their vhci ports between
// rounds; each round starts with another reader. Runs in the guest only,
// as one of `boots` boots, which the control's size counts the rounds of.
std::vector<SideBySideResults> runSideBySide(TransportKind transport, const std::vector<Reader>& readers, unsigned reports,
                                             unsigned rounds, unsigned boots, SideBySideControl& control, Progress& progress);

// The guest's CPUs a fair side-by-side run needs: the server's and one for
// each reader.
constexpr int kSideBySideCpus = 3;

#endif
