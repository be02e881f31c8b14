// usbbench: reportmon beside generic readers of the same device, then
// reportmon alone.
//
// Every reader reads N reports of 64 bytes that carry a counter in bytes 0 to
// 3, served as fast as the reader asks and once paced at 1,000 a second. For
// each: whether all N arrived once and in order, reports a second, CPU time per
// report, user-space instructions per report outside the device's ioctl work
// (callgrind), and ioctls per report. Then, for reportmon alone: time from the
// device's return to the first report read, time from SIGINT to exit during a
// stream, and its memory and descriptors after many reports.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "callgrind.h"
#include "child_process.h"
#include "files.h"
#include "guest/guest_launcher.h"
#include "machine.h"
#include "options.h"
#include "progress.h"
#include "reader_runs.h"
#include "readers.h"
#include "reportmon_measures.h"
#include "results_tables.h"
#include "side_by_side.h"
#include "side_by_side_boots.h"
#include "side_by_side_results.h"
#include "watched_run.h"

namespace {

// Readers are stopped with SIGINT, and a program started with SIGINT ignored
// or blocked (a background job of a non-interactive shell is) hands that on to
// them: usbhid-dump then read on after SIGINT in every run and never stopped.
// Readers get SIGINT as a terminal would give it to them.
void restoreSigintForReaders() {
    struct sigaction action {};
    if (sigaction(SIGINT, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        signal(SIGINT, SIG_DFL);
    }
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
}

// Writes each section as soon as it is measured, so a long run shows its
// first tables early.
class ResultsOutput {
public:
    ResultsOutput(std::FILE* file, Progress& progress) : file_(file), progress_(progress) {}
    void write(const std::string& text) {
        progress_.clear();
        ok_ = ok_ && std::fputs(text.c_str(), file_) >= 0 && std::fflush(file_) == 0;
    }
    bool ok() const { return ok_; }

private:
    std::FILE* file_;
    Progress& progress_;
    bool ok_ = true;
};

bool writeText(const std::string& path, const std::string& json) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::perror(("usbbench: " + path).c_str());
        return false;
    }
    bool written = std::fputs(json.c_str(), file) >= 0;
    if (std::fclose(file) != 0 || !written) {
        std::perror(("usbbench: " + path).c_str());
        return false;
    }
    return true;
}

// The closing line, the JSON, and the exit status of the whole run.
int finishRun(ResultsOutput& output, std::FILE* file, const Options& options, const std::string& json, bool complete,
              Progress& progress) {
    output.write(closingLine(complete));
    progress.clear();
    if (file != stdout && std::fclose(file) != 0) {
        std::perror(("usbbench: " + options.output).c_str());
        return 1;
    }
    if (!output.ok()) {
        std::fprintf(stderr, "usbbench: cannot write the results\n");
        return 1;
    }
    if (!options.json.empty() && !writeText(options.json, json)) {
        return 1;
    }
    return complete ? 0 : 1;
}

// The guest's root is this machine's, read-only: the folder of a file that
// is to be written there (--output, --json) must be exported to it.
std::string folderOf(const std::string& path) {
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    char real[PATH_MAX];
    return realpath(folder.c_str(), real) == nullptr ? "" : real;
}

// This usbbench in the guest, with the transport's guest option in place of
// its option.
GuestLaunch guestLaunch(int argc, char** argv, const Options& options, const TransportInfo& transport) {
    int at = 1;
    while (at < argc && transport.option != argv[at]) {
        ++at;
    }
    GuestLaunch launch;
    launch.tool = "usbbench";
    launch.args = argumentsForTheGuest(argc, argv, at, transport.guestOption);
    launch.cpus = options.sideBySide ? kSideBySideCpus : 0;
    // The results name the machine the guest runs on, which only the host sees.
    launch.env = {std::string(kHostMachineVariable) + "=" + machineDescription()};
    return launch;
}

// Boots the guest and runs this usbbench there; returns the status to exit with.
int runInTheGuest(int argc, char** argv, const Options& options, const TransportInfo& transport) {
    GuestLaunch launch = guestLaunch(argc, argv, options, transport);
    for (const std::string* file : {&options.output, &options.json}) {
        std::string output = file->empty() ? "" : folderOf(*file);
        if (!output.empty() && (launch.writable.empty() || launch.writable.back() != output)) {
            launch.writable.push_back(output);
        }
    }
    return runInGuest(launch);
}

// run-in-guest for one boot, on this process's terminal, as a child that
// dies with it: the watcher's SIGKILL takes the run, the run's takes
// run-in-guest, whose guard then ends QEMU. Returns its exit status.
int bootOnce(const GuestLaunch& launch) {
    std::vector<std::string> args = runInGuestCommand(launch);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(1);
        }
        InPlaceOptions asIfNew;
        asIfNew.defaultSignals = true;
        execInPlace(args, asIfNew);
        std::fprintf(stderr, "usbbench: --kernel needs %s: %s\n", args[0].c_str(), std::strerror(errno));
        _exit(kGuestCannotStart);
    }
    if (child < 0) {
        std::perror("usbbench: cannot start run-in-guest");
        return kGuestCannotStart;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return exitStatusOf(status);
}

// The side-by-side run: its rounds spread over options.boots boots of the
// guest, one after the other, each boot's usbbench writing its rounds to a
// file of this run's folder; the results of them all are written here. A
// Ctrl-C ends the guest at once, with the run.
int runSideBySideOverBoots(int argc, char** argv, const Options& options, const TransportInfo& transport) {
    int status = 0;
    if (!startWatchedRun(status)) {
        return status;
    }
    std::FILE* file = stdout;
    if (!options.output.empty() && (file = std::fopen(options.output.c_str(), "w")) == nullptr) {
        std::perror(("usbbench: " + options.output).c_str());
        return 2;
    }
    const std::string folder = makeTempFolder("boots.");
    if (folder.empty()) {
        std::perror("usbbench: a folder for the boots' rounds");
        return 1;
    }
    Progress progress(stderr);
    ResultsOutput output(file, progress);
    std::vector<SideBySideResults> results;
    SideBySideControl control;
    BootRun described{runMachineDescription(), transportDescription(transport.kind)};
    bool everyBoot = true;
    for (unsigned boot = 1; boot <= options.boots; ++boot) {
        const unsigned rounds = options.rounds / options.boots + (boot <= options.rounds % options.boots ? 1 : 0);
        const std::string roundsFile = folder + "/boot-" + std::to_string(boot);
        GuestLaunch launch = guestLaunch(argc, argv, options, transport);
        launch.args.insert(launch.args.end(), {"--rounds", std::to_string(rounds), "--boot-rounds", roundsFile});
        launch.writable = {folder};
        progress.note("boot " + std::to_string(boot) + "/" + std::to_string(options.boots) + " of the guest: " +
                      std::to_string(rounds) + (rounds == 1 ? " round" : " rounds"));
        status = bootOnce(launch);
        if (status == kGuestCannotStart || status > 128) {
            return status;
        }
        std::ifstream in(roundsFile);
        std::stringstream text;
        text << in.rdbuf();
        if (!addBootRounds(text.str(), boot, results, control, described)) {
            progress.note("boot " + std::to_string(boot) + ": no rounds came back (exit status " + std::to_string(status) + ")");
            everyBoot = false;
        }
    }
    RunDescription run{commandLine(argc, argv), described.machine, described.device, false};
    output.write(sideBySideSection(run, results, control, options, options.markdown ? TableStyle::Markdown : TableStyle::Terminal) +
                 quickRunNote(options));
    return finishRun(output, file, options, sideBySideJson(results, control),
                     everyBoot && sideBySideComplete(results, control, options.quick), progress);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    switch (parseOptions(argc, argv, options, error)) {
    case ParseOutcome::Help:
        std::fputs(helpText().c_str(), stdout);
        return 0;
    case ParseOutcome::Invalid:
        std::fprintf(stderr, "usbbench: %s (usbbench --help lists the options)\n", error.c_str());
        return 2;
    case ParseOutcome::Run:
        break;
    }
    restoreSigintForReaders();
    const TransportInfo& transport = transportOf(options.transport);
    if (transport.inGuest && !options.inTheGuest) {
        return options.sideBySide ? runSideBySideOverBoots(argc, argv, options, transport)
                                  : runInTheGuest(argc, argv, options, transport);
    }
    if (!prepareTransport(transport.kind, argc, argv, error)) {
        std::fprintf(stderr, "usbbench: %s\n", error.c_str());
        return kGuestCannotStart;
    }
    int status = 0;
    if (!startWatchedRun(status)) {
        return status;
    }
    std::vector<Reader> readers = benchReaders();
    if (!options.bootRounds.empty()) {
        // Before the run pins this process to one CPU.
        BootRun run{runMachineDescription(), transportDescription(transport.kind)};
        Progress progress(stderr);
        SideBySideControl control;
        std::vector<SideBySideResults> sideBySide =
            runSideBySide(transport.kind, readers, options.paced, options.rounds, options.boots, control, progress);
        progress.clear();
        return writeText(options.bootRounds, bootRoundsText(sideBySide, control, run)) ? 0 : 1;
    }

    std::FILE* file = stdout;
    if (!options.output.empty() && (file = std::fopen(options.output.c_str(), "w")) == nullptr) {
        std::perror(("usbbench: " + options.output).c_str());
        return 2;
    }
    const TableStyle style = options.markdown ? TableStyle::Markdown : TableStyle::Terminal;
    Progress progress(stderr);
    ResultsOutput output(file, progress);
    std::string json;

    RunDescription run{commandLine(argc, argv), runMachineDescription(), transportDescription(transport.kind),
                       options.callgrindRuns && callgrindAvailable() && !options.sideBySide};
    if (options.sideBySide) {
        SideBySideControl control;
        std::vector<SideBySideResults> sideBySide =
            runSideBySide(transport.kind, readers, options.paced, options.rounds, options.boots, control, progress);
        output.write(sideBySideSection(run, sideBySide, control, options, style) + quickRunNote(options));
        json = sideBySideJson(sideBySide, control);
        return finishRun(output, file, options, json, sideBySideComplete(sideBySide, control, options.quick), progress);
    }

    auto device = std::make_unique<VirtualDevice>(transportFactory(transport.kind));
    device->plug(true);  // with usbhid holding interface 0, as a device just plugged in
    output.write(resultsHeader(run, options, style));

    std::vector<ReaderResults> results =
        runRounds(*device, transport.counts, readers, options.reports, options.paced, options.rounds, options.onRealKernel() ? options.idle : 0,
                  progress);
    if (run.callgrind) {
        for (ReaderResults& r : results) {
            r.instructions = instructionsPerReport(*device, transport.counts, r.reader, options.callgrind, progress);
        }
    }
    output.write(readerSection(results, options, style));

    ReportmonAlone alone;
    alone.trials = options.trials;
    alone.reconnectMillis = reconnectMillis(*device, transport.counts, options.trials, progress);
    // The emulator's reads end in EINTR at a signal, which a terminal's
    // Ctrl-C does not show through the kernel: there it is typed.
    alone.atATerminal = options.onRealKernel();
    alone.shutdownMillis = shutdownMillis(*device, transport.counts, options.trials, alone.atATerminal, alone.shutdownsClean, progress);
    alone.footprint = footprintOver(*device, transport.counts, options.memory, progress);
    alone.replugged = footprintOverReplugs(*device, transport.counts, options.replugs, progress);
    alone.awaySeconds = 3;
    alone.awayCpuAfterUnplug = awayCpuPercent(*device, transport.counts, std::chrono::seconds(3), true, progress);
    alone.awayCpuAfterFailedOpen = awayCpuPercent(*device, transport.counts, std::chrono::seconds(3), false, progress);
    output.write(reportmonAloneSection(alone, style));

    return finishRun(output, file, options, readersJson(results, alone), everyRunComplete(results, alone), progress);
}
