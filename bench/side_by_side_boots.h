// A side-by-side run over several boots of the guest: each boot's usbbench
// writes its rounds to a file, which the host's usbbench reads back and
// puts together with the other boots' rounds, each round tagged with its boot.
#ifndef BENCH_SIDE_BY_SIDE_BOOTS_H
#define BENCH_SIDE_BY_SIDE_BOOTS_H

#include <string>
#include <vector>

#include "side_by_side_results.h"

// What the results' header says of the run that only the guest knows: the
// machine line with the guest's part, and the device line.
struct BootRun {
    std::string machine;
    std::string device;
};

// One boot's rounds, readers and control, as lines of text (every figure
// exact).
std::string bootRoundsText(const std::vector<SideBySideResults>& results, const SideBySideControl& control,
                           const BootRun& run);

// Adds the rounds of `text` to `results` (a reader's rounds to the entry of
// its id, a new entry for a new id) and to `control`, tagged with `boot`;
// the control's cost and tolerances, and `run`, are the first boot's. False,
// with nothing added, when `text` is not such a file or has no control.
bool addBootRounds(const std::string& text, unsigned boot, std::vector<SideBySideResults>& results,
                   SideBySideControl& control, BootRun& run);

#endif
