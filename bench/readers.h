// The programs the benchmark compares: reportmon and the readers people use
// instead of it.
#ifndef BENCH_READERS_H
#define BENCH_READERS_H

#include <signal.h>

#include <string>
#include <vector>

#include "report_counter.h"

struct Reader {
    std::string name;
    std::vector<std::string> argv;
    PrintedFormat format;
    // Ends by dying of SIGINT (status 130) instead of exiting with 0, and may
    // abort if SIGINT finds its transfer already completed.
    bool diesBySigint;
    // The loop that writes its line the way reportmon must: every ratio is
    // taken against it.
    bool floor;
    // How JSON names it: reportmon, floor, usbhid-dump, hidapi...
    std::string id;
    // The side-by-side run measures it against the floor.
    bool sideBySide = false;
};

// Whether `status` is how `reader` ends when the benchmark stops it with
// SIGINT after its last report: 0, or for a reader that dies of SIGINT 130,
// or 134 when libusb's assertion aborts it because the signal found its
// transfer completed (usbhid-dump's own fault, after every report).
inline bool stoppedAsItShould(const Reader& reader, int status) {
    return reader.diesBySigint ? status == 128 + SIGINT || status == 128 + SIGABRT : status == 0;
}

// Every reader this build can run; readers whose package is missing are left out.
std::vector<Reader> benchReaders();
// reportmon itself, for the measures of reportmon alone.
std::vector<std::string> reportmonCommand();

#endif
