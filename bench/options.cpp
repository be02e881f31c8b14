/*
 * Turns usbbench's arguments into an Options, and writes the help text and the command line that
 * the results state. One table of count options feeds the accepted options, the parsing and the
 * help, so the three agree. Parsing first picks a whole set of defaults from the mode options,
 * then lays the transport and the single options over it, and last checks the combinations. That
 * order is what lets options stand anywhere on the command line.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "command_line.h"

namespace {

// The pointer to member says which Options count a row fills, so parsing writes through it and the
// help reads the default through it, with no code per option.
struct CountOption {
    const char* name;
    unsigned Options::*field;
    const char* help;
};

// The help prints the rows in this order. A new row is accepted, parsed and documented without
// further code, as long as its name fits the help's name column.
const CountOption kCountOptions[] = {
    {"--reports", &Options::reports, "reports a run, served as fast as asked"},
    {"--rounds", &Options::rounds, "runs of every reader, for medians and ranges"},
    {"--paced", &Options::paced, "reports a run, paced at 1,000 a second"},
    {"--callgrind", &Options::callgrind, "reports of callgrind's short run; the long one has 2N"},
    {"--trials", &Options::trials, "trials of each timing of reportmon alone"},
    {"--memory", &Options::memory, "reports between the two readings of reportmon's footprint"},
    {"--replugs", &Options::replugs, "replugs between two more readings of it"},
    {"--idle", &Options::idle, "seconds of a waiting read (--kernel only)"},
    {"--boots", &Options::boots, "boots of the guest the side-by-side rounds are spread over"},
};

// Every option usbbench takes.
const std::vector<CommandLineOption>& commandLineOptions() {
    // Built on the first call and then kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<CommandLineOption> all = [] {
        // An entry with an empty value name is a flag. parseOptions tells flags from options with
        // a value by that alone.
        std::vector<CommandLineOption> options = {{"--help", "", 'h', 0, true}, {"--quick", ""},
                                                  {"--side-by-side", ""},        {"--markdown", ""},
                                                  {"--output", "FILE"},          {"--json", "FILE"},
                                                  {"--boot-rounds", "FILE"}};
        for (const CountOption& count : kCountOptions) {
            options.push_back({count.name, "N"});
        }
        const std::vector<CommandLineOption> transportOptions = transportCommandLineOptions();
        options.insert(options.end(), transportOptions.begin(), transportOptions.end());
        return options;
    }();
    return all;
}

// Small enough that the cast to unsigned in parseCount loses nothing where unsigned has 32 bits,
// and that twice a count, as callgrind's long run needs, still fits.
constexpr unsigned long kMostCount = 100000000;

// A count of 1 to kMostCount into `into`; otherwise what is wrong with it,
// after the option's name, in `error`.
bool parseCount(const char* text, unsigned& into, std::string& error) {
    // Checked before strtoul, which by itself would accept leading blanks, a sign, or digits
    // followed by other text.
    if (text == nullptr || !isWholeDecimal(text)) {
        error = " needs a whole number from 1 on";
        return false;
    }
    // strtoul sets errno on overflow but does not clear it on success, so an older ERANGE would
    // refuse a good count.
    errno = 0;
    unsigned long value = std::strtoul(text, nullptr, 10);
    if (value == 0) {
        error = " needs a whole number from 1 on";
        return false;
    }
    if (errno == ERANGE || value > kMostCount) {
        error = std::string(": ") + text + " is too big; at most " + std::to_string(kMostCount);
        return false;
    }
    // Reached only by a valid count: on failure `into` keeps the value it had.
    into = static_cast<unsigned>(value);
    return true;
}

}  // namespace

// Boots stays at its default of 1, so the single round still satisfies parseOptions' rule of at
// least one round a boot.
Options quickOptions() {
    Options quick;
    quick.quick = true;
    quick.reports = 300;
    quick.rounds = 1;
    quick.paced = 200;
    quick.callgrind = 100;
    quick.trials = 3;
    quick.memory = 2000;
    quick.replugs = 3;
    quick.idle = 1;
    return quick;
}

Options kernelOptions() {
    Options kernel;
    kernel.rounds = 5;
    kernel.paced = 3000;
    kernel.callgrind = 300;
    return kernel;
}

// Starts from the kernel defaults, so whatever is not set here, such as callgrind's 300, follows
// them.
Options sideBySideOptions() {
    Options sideBySide = kernelOptions();
    sideBySide.sideBySide = true;
    // About 25 s a round on this machine. A reader spends some 250 µs of
    // CPU a report in the guest, counted in nanoseconds (schedstat): 3000
    // reports are most of a second. Each boot of the guest has a bias of its
    // own of about ±0.02, which only rounds in other boots can show, and
    // three boots show it too seldom: 18 rounds over 6 boots, about 10
    // minutes.
    sideBySide.rounds = 18;
    // With 18 rounds this makes three rounds a boot on average. parseOptions refuses fewer rounds
    // than boots, so the two numbers have to change together.
    sideBySide.boots = 6;
    sideBySide.paced = 3000;
    return sideBySide;
}

// Without --quick or a kernel transport no defaults are assigned, and `options` keeps what the
// caller passed in: pass a fresh Options. On Invalid it may already be partly changed.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    const ReadCommandLine read = readCommandLine(argc, argv, commandLineOptions());
    if (!read.error.empty()) {
        error = read.error;
        return ParseOutcome::Invalid;
    }
    // Only the last option given is looked at, since one that ends the options has none after it.
    // Help is decided before operands are checked.
    if (!read.given.empty() && read.given.back().option->endsTheOptions) {
        return ParseOutcome::Help;
    }
    if (read.operandsAt < argc) {
        error = "unexpected argument '" + std::string(argv[read.operandsAt]) + "' (usbbench takes options only)";
        return ParseOutcome::Invalid;
    }
    auto given = [&](const std::string& name) {
        return std::any_of(read.given.begin(), read.given.end(),
                           [&](const GivenOption& option) { return option.option->name == name; });
    };
    // The guest's usbbench is started with the transport's guest option in place of --kernel.
    const TransportInfo* transport = nullptr;
    // The first transport option found wins, and it stays null when there is none, which leaves
    // the default transport in place.
    for (const GivenOption& option : read.given) {
        transport = transport != nullptr ? transport : transportForOption(option.option->name);
    }
    const bool kernel = transport != nullptr && transport->realKernel;
    // --quick is tested first, so with --kernel and --side-by-side too it still gives the quick
    // counts, 1 round and 1 boot. The side-by-side flag itself is then set in the loop over the
    // options below.
    if (given("--quick")) {
        options = quickOptions();
        options.callgrindRuns = !kernel;
    } else if (kernel && given("--side-by-side")) {
        options = sideBySideOptions();
    } else if (kernel) {
        options = kernelOptions();
    }
    // Has to follow the defaults above: they replace the whole Options, which would put the
    // transport back to the table's first.
    if (transport != nullptr) {
        options.transport = transport->kind;
        options.inTheGuest = given(transport->guestOption);
    }
    for (const GivenOption& option : read.given) {
        const std::string& name = option.option->name;
        // Flags only ever turn something on here, so a sideBySide already set by the defaults
        // survives. --quick and the transport options pass through without effect, having been
        // dealt with above.
        if (option.option->valueName.empty()) {
            options.sideBySide = options.sideBySide || name == "--side-by-side";
            options.markdown = options.markdown || name == "--markdown";
            continue;
        }
        if (name == "--output" || name == "--json" || name == "--boot-rounds") {
            if (option.value == nullptr || *option.value == '\0') {
                error = name + " needs a file name";
                return ParseOutcome::Invalid;
            }
            (name == "--output" ? options.output : name == "--json" ? options.json : options.bootRounds) = option.value;
            continue;
        }
        for (const CountOption& count : kCountOptions) {
            std::string wrong;
            // The name is compared first, so only the matching row parses the value. `wrong`
            // brings its own space or colon, giving "--rounds needs a whole number from 1 on".
            if (name == count.name && !parseCount(option.value, options.*count.field, wrong)) {
                error = name + wrong;
                return ParseOutcome::Invalid;
            }
        }
    }
    // Side by side is two devices at once, each on a port of its own.
    if (options.sideBySide && !transportOf(options.transport).twoDevicesAtOnce) {
        error = "--side-by-side needs " + optionsOfTransportsWith(&TransportInfo::twoDevicesAtOnce);
        return ParseOutcome::Invalid;
    }
    // In the guest, --rounds is the rounds of one boot.
    if (options.sideBySide && !options.inTheGuest && options.rounds < options.boots) {
        error = "--rounds must be at least --boots, a round a boot";
        return ParseOutcome::Invalid;
    }
    return ParseOutcome::Run;
}

// The defaults shown are those of a plain Options, not of --quick or --kernel, whose own numbers
// are written out in the text.
std::string helpText() {
    const Options defaults;
    std::string text =
        "usage: usbbench [options]\n"
        "\n"
        "Measures reportmon beside other readers of the same device, then reportmon\n"
        "alone. The results go to standard output as tables aligned for a terminal;\n"
        "what it is doing goes to standard error.\n"
        "\n"
        "  --kernel         through the kernel of a QEMU guest, booted with run-in-guest\n"
        "                   instead of the emulator; by default 5 rounds, paced 3000 and\n"
        "                   callgrind 300; with --quick, no callgrind\n"
        "  --gadget         as --kernel, the device served by the guest's USB gadget\n"
        "                   stack (FunctionFS on dummy_hcd); its figures are only\n"
        "                   indicative (see bench/README.md)\n"
        "  --side-by-side   with --kernel: only reportmon, usbhid-dump and the hidapi\n"
        "                   loop, each reading paced reports in turns with the floor\n"
        "                   loop, on a device of its own in the same guest; the ratio\n"
        "                   of their CPU per report, a sample per round, and a control\n"
        "                   of known answer (the floor against itself plus about 5 %)\n"
        "                   that fails the run when it is off; default 18 rounds of\n"
        "                   3000 reports over 6 boots of the guest, about 10 minutes\n"
        "                   (with --quick, one boot, and the control only shown)\n"
        "  --quick          a small run for CI, which checks only that every reader gets\n"
        "                   every report; the counts below override its own\n";
    for (const CountOption& option : kCountOptions) {
        std::string name = std::string(option.name) + " N";
        // Two columns of indent and 17 of name start the help at column 19, the indent also used
        // for a default on its own line. A name with its " N" must not exceed 17 characters, or
        // the unsigned subtraction wraps.
        std::string line = "  " + name + std::string(17 - name.size(), ' ') + option.help;
        // The 2 counts the "; " between them. --reports comes to 57 + 12 + 2 = 71 and stays on one
        // line; --callgrind comes to 72 + 12 + 2 = 86, so its default moves to the next.
        std::string byDefault = "default " + std::to_string(defaults.*option.field);
        // Within 79 columns: the default goes on a line of its own when needed.
        line += line.size() + byDefault.size() + 2 <= 79 ? "; " + byDefault : ";\n" + std::string(19, ' ') + byDefault;
        text += line + "\n";
    }
    text +=
        "  --markdown       the tables in Markdown instead\n"
        "  --output FILE    the results into FILE instead of standard output\n"
        "  --json FILE      the figures into FILE as JSON as well; a side-by-side run\n"
        "                   writes {\"control\": {..., \"expected\": E, \"measured\": M,\n"
        "                   \"tolerance_below\": B, \"tolerance_above\": A, \"verdict\":\n"
        "                   \"pass\"}, \"side_by_side\":\n"
        "                   {READER: M}}, M being {\"median\": R, \"low\": L, \"high\": H,\n"
        "                   \"rounds\": N, \"ratios\": [...]}, READER one of reportmon,\n"
        "                   usbhid-dump and hidapi, R the median of the rounds' ratios\n"
        "                   of its CPU per report to the floor's, L to H the 90 %\n"
        "                   interval of a repeat run's median, from a bootstrap of\n"
        "                   the boots and the rounds in each (\"round_boots\": each\n"
        "                   round's boot); \"side_by_side\" is null when the control\n"
        "                   failed; a full run, every reader's medians and ranges and\n"
        "                   reportmon alone's figures\n"
        "  -h, --help       this text\n"
        "\n"
        "An option's value may also follow it after '=': --rounds=5. Each option is\n"
        "given once, and one transport option at most: a second is refused. Counts\n"
        "are decimal.\n"
        "\n"
        "Exit status: 0 when every run was complete, 1 when one was not or the\n"
        "side-by-side control of a full run was off, 2 for a bad command line, 127\n"
        "when the emulator cannot be started, 69 when the guest cannot (the message\n"
        "names what to install). A Ctrl-C (SIGINT), SIGTERM, SIGHUP or SIGQUIT\n"
        "stops the run, its readers and its device, removes what it made in $TMPDIR\n"
        "and ends usbbench by the same signal: a shell shows 130, 143, 129 or 131.\n"
        "With --kernel, as run-in-guest: a second Ctrl-C ends the guest at once\n"
        "(130), and 125 when the guest handed no status back; with --side-by-side\n"
        "too, the first ends the guest at once.\n";
    return text;
}

// The program is always named "usbbench", whatever path argv[0] holds.
std::string commandLine(int argc, const char* const* argv) {
    std::string command = "usbbench";
    for (int i = 1; i < argc; ++i) {
        // A transport's guest option is turned back into the option the host was given, so a run
        // in the guest states the host's form of it.
        const TransportInfo* transport = transportForOption(argv[i]);
        std::string arg = transport != nullptr ? transport->option : argv[i];
        // An empty argument is quoted too, as it would otherwise vanish from the line.
        // `--output=my file` becomes '--output=my file'.
        bool plain = !arg.empty() && arg.find_first_of(" \t'\"\\$`") == std::string::npos;
        command += " " + (plain ? arg : "'" + arg + "'");
    }
    return command;
}
