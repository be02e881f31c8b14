// usbbench's command line.
#ifndef BENCH_OPTIONS_H
#define BENCH_OPTIONS_H

#include <string>

#include "transports.h"

struct Options {
    unsigned reports = 5000;    // a run as fast as asked
    unsigned rounds = 3;
    unsigned paced = 1000;      // a run paced at 1,000/s
    unsigned callgrind = 1000;  // the shorter callgrind run; the other has twice as many
    unsigned trials = 20;       // of each timing of reportmon alone
    unsigned memory = 100000;   // reports between reportmon's two footprints
    unsigned replugs = 50;      // between reportmon's two footprints over replugs
    unsigned idle = 3;          // seconds of a waiting read, measured through the kernel only
    unsigned boots = 1;         // of the guest, one after the other, that the side-by-side rounds are spread over
    TransportKind transport = transports().front().kind;  // the table's default, or picked by its option
    bool inTheGuest = false;    // the usbbench that the host's starts in the guest, given the guest option
    bool callgrindRuns = true;  // instructions per report, where valgrind is there
    bool markdown = false;
    bool quick = false;         // --quick: its figures are too few to mean anything
    bool sideBySide = false;    // only the readers against the floor, at the same time (--kernel only)
    std::string output;         // empty: standard output
    std::string json;           // the figures as JSON too, into this file; empty: none
    // In the guest, one boot's side-by-side rounds go into this file, for
    // the host's usbbench to put together with the other boots'; empty: none.
    std::string bootRounds;

    // The transport's host is a real kernel (--kernel), not the emulator.
    bool onRealKernel() const { return transportOf(transport).realKernel; }
};

// The counts of `--quick`, CI's smoke run, which checks completeness only.
Options quickOptions();
// The defaults of `--kernel`: more rounds and longer paced runs, since a guest
// under software emulation varies more, and a shorter callgrind run, since
// it is slower there.
Options kernelOptions();
// The defaults of `--kernel --side-by-side`: rounds and paced reports of its
// own, within about five minutes.
Options sideBySideOptions();

enum class ParseOutcome { Run, Help, Invalid };

// `--quick` and `--kernel` set the base wherever they stand (both: the quick
// counts through the kernel, without callgrind, which is slow there); the
// other options override it.
// On Invalid, `error` says what was wrong.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// The text of --help: every option, with its default.
std::string helpText();

// The command as the results state it: "usbbench" and the arguments given.
std::string commandLine(int argc, const char* const* argv);

#endif
