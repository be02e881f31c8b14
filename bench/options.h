// usbbench's command line.
#ifndef BENCH_OPTIONS_H
#define BENCH_OPTIONS_H

#include <string>

struct Options {
    unsigned reports = 5000;    // a run as fast as asked
    unsigned rounds = 3;
    unsigned paced = 1000;      // a run paced at 1,000/s
    unsigned callgrind = 1000;  // the shorter callgrind run; the other has twice as many
    unsigned trials = 20;       // of each timing of reportmon alone
    unsigned memory = 100000;   // reports between reportmon's two footprints
    bool markdown = false;
    std::string output;         // empty: standard output
};

// The counts of `--quick`, CI's smoke run, which checks completeness only.
Options quickOptions();

enum class ParseOutcome { Run, Help, Invalid };

// `--quick` sets the base wherever it stands; the other options override it.
// On Invalid, `error` says what was wrong.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// The text of --help: every option, with its default.
std::string helpText();

// The command as the results state it: "usbbench" and the arguments given.
std::string commandLine(int argc, const char* const* argv);

#endif
