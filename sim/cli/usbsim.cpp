// usbsim: runs a command against the emulated device, driven by a script.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_line.h"
#include "device_ids.h"
#include "guest/guest_launcher.h"
#include "hex.h"
#include "input_file.h"
#include "proc.h"
#include "replay.h"
#include "script.h"
#include "script_runner.h"
#include "transports.h"
#include "virtual_device.h"
#include "visible.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kWaitNotMet = 3;
constexpr int kPlugFailed = 4;
constexpr int kCannotStart = 127;
// How long COMMAND has to end on SIGTERM before it gets SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);

const char kHelp[] = R"(
Runs COMMAND (by default the reportmon beside usbsim) against an emulated
%04x:%04x USB HID device, reached through the real libusb, and drives the
device by a script. COMMAND's output is passed through; a wait for a text
looks at it.

Options:
%s  --udc NAME                     with --gadget: serve on this machine's USB
                                 device controller NAME, with no guest;
                                 COMMAND may be left out (then, without
                                 --script, the device streams to the machine
                                 at the other end until Ctrl-C). NAME is one
                                 that ls /sys/class/udc lists, not a path:
                                 any other is refused with status 2
  --script FILE, --script=FILE   the script to run (default: the built-in demo);
                                 read once, so a pipe, a FIFO or /dev/stdin
                                 will do; --script - reads it from standard
                                 input
  -h, --help                     this text
  --                             ends the options: COMMAND and its arguments
An option that takes a value takes it as the next word or after '='
(--speed=2). Each option is given once, and one transport option at most:
a second is refused with status 2. Numbers are decimal (no 0x, no spaces).
More in 'man usbsim'.

)";
const char kStatusHelp[] = R"(
Exit status:
  COMMAND's own (128 + N when signal N ended it)
  2    a bad option or script, with --kernel a folder the guest cannot
       be given (/proc, /sys), or with --gadget a step it cannot do (fail,
       refuse-claim; wait, sigint without COMMAND); COMMAND is not started
  3    a wait did not see its text (in time, or before COMMAND ended); a
       COMMAND still running then gets SIGTERM, and SIGKILL 2s later
  4    a plug failed: the emulator or the guest's kernel did not take the
       device (the reason goes to standard error); COMMAND, if it was
       started, is ended as for 3
  127  COMMAND or the emulator cannot be started (what is missing, and
       the package to install, goes to standard error)
  69   with --kernel: the guest cannot be started (QEMU, a kernel image or
       busybox is missing; the package to install goes to standard error)
  125  with --kernel: the guest ended without handing a status back (its
       console goes to standard error)
Ctrl-C (SIGINT) ends the script at once and goes on to COMMAND's process
group as a 'sigint' step does; the device is then unplugged, so that a read
waiting for a report returns. A second Ctrl-C ends COMMAND's process group
(SIGTERM, SIGKILL 2s later; with --kernel it stops the guest) and says so.
SIGTERM, SIGHUP and Ctrl-\ (SIGQUIT) end the script and go on to COMMAND's
process group; so does a SIGTERM when usbsim's standard output closes (as
in 'usbsim | head'). Either way usbsim removes what it made and exits with
COMMAND's status. COMMAND starts with every signal's default action and
none blocked.
)";

// The built-in script with --udc and no COMMAND, where the program reading
// the device is on the machine at the other end of the cable and nothing
// here runs for a wait to look at: the device plugged in, reports as fast
// as the host reads them up to 50 a second, until Ctrl-C.
const char kServedScript[] = R"(# usbsim --udc's demo: the device, streaming to the machine at the other end of the cable.
plug
stream 9999999 at 50/s
)";

// Everything the command line says.
struct Options {
    std::string scriptPath;  // empty: the built-in demo
    ReplayOptions replay;      // a capture in place of the script
    const TransportInfo* transport = &transports().front();
    bool bootTheGuest = false;  // --kernel: boot the guest and run there
    bool inTheGuest = false;    // the usbsim that --kernel starts inside the guest
    int transportOptionAt = 0;  // where --kernel stands in argv, the one argument the guest's usbsim gets changed
    std::string udc;  // --udc: the gadget on this machine's device controller, no guest
    std::vector<std::string> command;

    // With --udc and no COMMAND the program is on the machine at the other
    // end of the cable: a stand-in waits here until the run is ended.
    bool servesAnotherMachine() const { return !udc.empty() && command.empty(); }
};

// "usage: usbsim [--kernel | --gadget] [--script FILE | --replay ...] ...": the
// transports' options, one of them at most, and the replay's.
std::string usage() {
    std::string transportOptions;
    for (const TransportInfo& transport : transports()) {
        if (!transport.option.empty()) {
            transportOptions += (transportOptions.empty() ? "" : " | ") + transport.option;
        }
    }
    return "usage: usbsim [" + transportOptions + "] [--udc NAME] [--script FILE | " + replayUsage() +
           "] [--] [COMMAND [ARG...]]\n";
}

// The options that pick a transport, as --help lists them.
std::string transportOptionsHelp() {
    std::string text;
    for (const TransportInfo& transport : transports()) {
        if (transport.option.empty()) {
            continue;
        }
        std::string indent = "  " + transport.option + std::string(31 - transport.option.size(), ' ');
        std::istringstream lines(transport.help);
        for (std::string line; std::getline(lines, line); indent = std::string(33, ' ')) {
            text += indent + line + "\n";
        }
    }
    return text;
}

// Every option usbsim takes: its own, the transports' and the replay's.
const std::vector<CommandLineOption>& commandLineOptions() {
    static const std::vector<CommandLineOption> all = [] {
        std::vector<CommandLineOption> options = {{"--help", "", 'h', 0, true}, {"--udc", "NAME"}, {"--script", "FILE"}};
        const std::vector<CommandLineOption> transportOptions = transportCommandLineOptions();
        options.insert(options.end(), transportOptions.begin(), transportOptions.end());
        options.insert(options.end(), replayCommandLineOptions().begin(), replayCommandLineOptions().end());
        return options;
    }();
    return all;
}

// Reads the options into `options`; returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, Options& options) {
    auto refuse = [](const std::string& reason) {
        std::fprintf(stderr, "usbsim: %s\n%s", reason.c_str(), usage().c_str());
        return kUsageError;
    };
    const ReadCommandLine read = readCommandLine(argc, argv, commandLineOptions());
    if (!read.error.empty()) {
        return refuse(read.error);
    }
    std::string error;
    for (const GivenOption& given : read.given) {
        const std::string& option = given.option->name;
        const std::string value = given.value != nullptr ? given.value : "";
        if (option == "--help") {
            std::printf("%s", usage().c_str());
            std::printf(kHelp, kDeviceVendorId, kDeviceProductId, transportOptionsHelp().c_str());
            std::printf("%s\n%s%s", replayHelp().c_str(), scriptHelp().c_str(), kStatusHelp);
            return 0;
        }
        if (const TransportInfo* transport = transportForOption(option)) {
            options.transport = transport;
            options.inTheGuest = option == transport->guestOption;
            options.bootTheGuest = transport->inGuest && !options.inTheGuest;
            options.transportOptionAt = given.at;
        } else if (option == "--udc") {
            if (value.empty()) {
                return refuse("'--udc' needs the name of a USB device controller (ls /sys/class/udc)");
            }
            options.udc = value;
        } else if (option == "--script") {
            if (value.empty()) {
                return refuse("'--script' needs the name of a script file");
            }
            options.scriptPath = value;
        } else if (!takeReplayOption(option, given.value, options.replay, error)) {
            return refuse(error);
        }
    }
    options.command.assign(argv + read.operandsAt, argv + argc);
    if (!options.udc.empty() && options.transport != &udcTransport()) {
        return refuse("'--udc' goes with '" + udcTransport().option + "'");
    }
    // Before anything is made: a name that is no controller's would be
    // written to the gadget's UDC attribute at the first plug.
    if (!options.udc.empty() && !isUdcName(options.udc, error)) {
        return refuse(error);
    }
    options.bootTheGuest = options.bootTheGuest && options.udc.empty();
    error = replayOptionsConflict(options.replay, !options.scriptPath.empty());
    if (!error.empty()) {
        return refuse(error);
    }
    return -1;
}

// The bytes of the script or capture at `path`: handed on by the usbsim that
// started this one, else read from the file. False with the reason in `error`.
// Always takes what was handed on, so that COMMAND does not inherit it.
bool readInput(const std::string& path, size_t limit, const std::string& what, std::string& bytes,
               std::string& error) {
    const bool handed = takeHandedInput(limit, what, bytes, error);
    if (path.empty()) {
        error.clear();
        return true;
    }
    return handed || (error.empty() && readInputFile(path, limit, what, bytes, error));
}

// Whether our standard output and standard error are one file, terminal or
// pipe: then COMMAND gets one stream for both, so that they stay in the order
// it wrote them.
bool outputsAreOne() {
    struct stat out;
    struct stat err;
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

// Whether `program` would start, looked up in PATH as a shell would; the
// reason in the words ChildProcess uses when not.
bool canBeStarted(const std::string& program, std::string& error) {
    std::vector<std::string> candidates;
    if (program.find('/') != std::string::npos) {
        candidates.push_back(program);
    } else {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
        for (std::string folder; std::getline(folders, folder, ':');) {
            candidates.push_back((folder.empty() ? "." : folder) + "/" + program);
        }
    }
    int reason = ENOENT;
    for (const std::string& candidate : candidates) {
        struct stat info;
        if (stat(candidate.c_str(), &info) != 0) {
            continue;
        }
        if (!S_ISDIR(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        reason = EACCES;
    }
    error = "cannot start '" + program + "': " + std::strerror(reason);
    return false;
}

// SIGINT, SIGTERM, SIGHUP (a closed terminal) and SIGQUIT (Ctrl-\), taken
// by a SignalThread; every other thread blocks them.
sigset_t forwardedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// Blocks the forwarded signals in this thread and the threads it starts
// from now on; call before any other thread starts.
void blockForwardedSignals() {
    sigset_t set = forwardedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes the forwarded signals on a thread of its own, which, unlike a signal
// handler, may lock and notify.
class SignalThread {
public:
    // Calls onSignal(number) for each signal until destroyed.
    explicit SignalThread(std::function<void(int)> onSignal)
        : thread_([this, onSignal] {
              const sigset_t set = forwardedSignals();
              const timespec poll{0, 100 * 1000 * 1000};
              while (!stopping_) {
                  int number = sigtimedwait(&set, nullptr, &poll);
                  if (number > 0) {
                      onSignal(number);
                  }
              }
          }) {}
    ~SignalThread() {
        stopping_ = true;
        thread_.join();
    }
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Ends COMMAND's process group: SIGTERM, then SIGKILL after the grace.
void endCommand(ChildProcess& command) {
    command.signalGroup(SIGTERM);
    if (command.waitExit(kTermGrace) == -1) {
        command.signalGroup(SIGKILL);
    }
}

// Says which wait was not met, ends COMMAND if it still runs, and waits for it.
int endOnUnmetWait(const std::string& scriptName, const Step& wait, ScriptRunner::Outcome outcome,
                   ChildProcess& command) {
    if (outcome == ScriptRunner::Outcome::WaitTimedOut) {
        std::fprintf(stderr,
                     "usbsim: %s:%d: \"%s\" did not show within %.1fs; ending COMMAND (SIGTERM to its process "
                     "group, SIGKILL after %llds) and exiting with status %d\n",
                     scriptName.c_str(), wait.line, visible(wait.text).c_str(), wait.duration.count() / 1000.0,
                     static_cast<long long>(kTermGrace.count()), kWaitNotMet);
        endCommand(command);
    } else {
        std::fprintf(stderr, "usbsim: %s:%d: COMMAND ended with status %d before \"%s\" showed\n",
                     scriptName.c_str(), wait.line, command.waitExit(std::chrono::milliseconds(0)),
                     visible(wait.text).c_str());
    }
    if (command.waitExit(std::chrono::seconds(5)) == -1) {
        // Only a process that left COMMAND's process group can keep its output open now.
        std::fprintf(stderr,
                     "usbsim: a process that COMMAND (pid %d) started outside its process group holds its output "
                     "open; usbsim waits until it closes\n",
                     command.pid());
        while (command.waitExit(std::chrono::seconds(60)) == -1) {
        }
    }
    return kWaitNotMet;
}

void warnOf(const ParseResult& script) {
    for (const std::string& warning : script.warnings) {
        std::fprintf(stderr, "usbsim: warning: %s\n", warning.c_str());
    }
}

// The script to run, from the bytes read (`input`), the built-in demo or the
// capture replayed, and the name its messages give; `scriptName` is set either
// way, and a replay's `places` (ReplayResult::places). Returns -1 to go on,
// else the exit status.
int loadScript(const Options& options, const std::string& input, ParseResult& script, std::string& scriptName,
               std::vector<ReplayPlace>& places) {
    scriptName = "(built-in script)";
    if (options.replay.capturePath.empty()) {
        if (!options.scriptPath.empty()) {
            scriptName = options.scriptPath == kStandardInput ? "(standard input)" : options.scriptPath;
        }
        const char* builtIn = options.servesAnotherMachine() ? kServedScript : kDefaultScript;
        script = parseScript(options.scriptPath.empty() ? std::string(builtIn) : input, scriptName);
    } else {
        ReplayResult replay = loadReplay(options.replay, input);
        if (!replay.error.empty()) {
            std::fprintf(stderr, "usbsim: %s\n", replay.error.c_str());
            return kUsageError;
        }
        // What the capture lacks of the device's descriptors is said as a script's warnings are.
        script.warnings = std::move(replay.recorded.notices);
        if (options.replay.printScript) {
            warnOf(script);
            // A step at a time: the text of a long capture's script is as long as the capture.
            std::printf("# usbsim --replay %s\n", options.replay.capturePath.c_str());
            for (const Step& step : replay.steps) {
                std::fputs(formatScript({step}).c_str(), stdout);
            }
            return 0;
        }
        script.steps = replay.steps;
        places = replay.places;
        scriptName = options.replay.capturePath;
        if (!cannotMakeHappen(*options.transport, HostFault::FailTransfer).empty()) {
            // A stall in a capture is what the host saw of a halted endpoint:
            // a transport that cannot fail one transfer halts it instead, and
            // the host's clear ends it. An error of the bus is no halt, but
            // where asked for, the halt is the nearest failed read.
            for (Step& step : script.steps) {
                if (step.kind == Step::Kind::Fail && (step.urbStatus == -EPIPE || options.replay.errorsAsHalts)) {
                    step.kind = Step::Kind::Halt;
                }
            }
        }
    }
    if (!script.error.empty()) {
        std::fprintf(stderr, "usbsim: %s\n", script.error.c_str());
        return kUsageError;
    }
    return -1;
}

// Boots the guest and runs this usbsim there, handed `input` when there is
// one; returns the exit status.
int runInTheGuest(int argc, char** argv, const Options& options, const std::string& inputPath,
                  const std::string& input) {
    // The guest shares this machine's files: a COMMAND missing here is
    // missing there, and is better found before a boot.
    std::string error;
    if (!canBeStarted(options.command[0], error)) {
        std::fprintf(stderr, "usbsim: %s\n", error.c_str());
        return kCannotStart;
    }
    GuestLaunch launch;
    launch.tool = "usbsim";
    launch.args = argumentsForTheGuest(argc, argv, options.transportOptionAt, options.transport->guestOption);
    if (!inputPath.empty()) {
        launch.input = &input;
    }
    if (options.command[0].find('/') != std::string::npos) {
        launch.see.push_back(options.command[0]);
    }
    return runInGuest(launch);
}

// Makes this process one the transport can serve from, handing `input` on to
// the usbsim that may start in its place. False when it cannot, said on
// standard error.
bool prepareThisProcess(int argc, char** argv, const Options& options, const std::string& inputPath,
                        const std::string& input) {
    // Taken back when this returns: no exec took it.
    std::unique_ptr<InputHandover> handover;
    if (!inputPath.empty()) {
        handover = std::make_unique<InputHandover>(input);
        if (!handover->error().empty()) {
            std::fprintf(stderr, "usbsim: cannot hand %s on: %s\n", inputPath.c_str(), handover->error().c_str());
            return false;
        }
    }
    std::string why;
    // On a device port of this machine (--udc) there is no guest to prepare.
    const bool ready = options.udc.empty() ? prepareTransport(options.transport->kind, argc, argv, why)
                                           : udcReady(options.udc, why);
    if (!ready) {
        std::fprintf(stderr, "usbsim: %s\n", why.c_str());
        return false;
    }
    return true;
}

// COMMAND, started on a pseudo-terminal in a session of its own, its output
// passed through and the lines that the waits of `steps` can match kept;
// null when it cannot start, said on standard error.
std::unique_ptr<ChildProcess> startCommand(const std::vector<std::string>& argv, SignalRoute interruptRoute,
                                           const std::vector<Step>& steps) {
    ChildOptions childOptions;
    childOptions.searchPath = true;
    childOptions.stdoutOnTerminal = true;
    childOptions.stderrWithStdout = outputsAreOne();
    childOptions.ownSession = true;
    childOptions.interruptRoute = interruptRoute;
    childOptions.copyStdoutTo = STDOUT_FILENO;
    childOptions.copyStderrTo = STDERR_FILENO;
    // What a later wait can still match: the lines that hold a wait's text,
    // and of them at least the last 1 MiB, as a wait's text lies within the
    // script and is no longer than it may be.
    childOptions.keepsLine = ScriptRunner::linesAWaitCanMatch(steps);
    childOptions.keepOutputBytes = kMaxScriptBytes;
    // Nobody reads what we print any more: the run ends as on a SIGTERM,
    // which the signal thread takes.
    childOptions.onStdoutCopyLost = [] { kill(getpid(), SIGTERM); };
    std::string error;
    std::unique_ptr<ChildProcess> command = ChildProcess::start(argv, childOptions, error);
    if (!command) {
        std::fprintf(stderr, "usbsim: %s\n", error.c_str());
    }
    return command;
}

// Runs the script's steps from `first` on beside COMMAND, passing signals on,
// then waits for COMMAND to end; returns the exit status (0 for a `standIn`).
int runBeside(VirtualDevice& device, ChildProcess& command, const ParseResult& script, const std::string& scriptName,
              size_t first, bool standIn) {
    ScriptRunner runner(device, command);
    std::atomic<bool> interrupted{false};
    int ctrlCs = 0;  // only the signal thread touches it
    // Declared after what it uses, so that it stops before they go.
    SignalThread signals([&](int number) {
        if (number == SIGINT && ++ctrlCs == 2) {
            // COMMAND did not end on the first: the user wants it gone.
            std::fprintf(stderr,
                         "usbsim: a second Ctrl-C: ending COMMAND (SIGTERM to its process group, SIGKILL after "
                         "%llds)\n",
                         static_cast<long long>(kTermGrace.count()));
            endCommand(command);
        } else if (number == SIGINT) {
            command.interrupt();
        } else {
            command.signalGroup(number);
        }
        interrupted = true;
        runner.interrupt();
    });

    ScriptRunner::Result result = runner.run(script.steps, first);
    if (result.outcome == ScriptRunner::Outcome::PlugFailed) {
        std::fprintf(stderr, "usbsim: %s:%d: cannot plug the device in: %s; ending COMMAND and exiting with status %d\n",
                     scriptName.c_str(), script.steps[result.step].line, result.error.c_str(), kPlugFailed);
        endCommand(command);
        command.waitExit(std::chrono::seconds(5));
        return kPlugFailed;
    }
    if (result.outcome == ScriptRunner::Outcome::WaitTimedOut || result.outcome == ScriptRunner::Outcome::WaitUnmet) {
        return endOnUnmetWait(scriptName, script.steps[result.step], result.outcome, command);
    }

    // The script is over; the device stays as it is until COMMAND ends. A
    // Ctrl-C then also pulls the cable, so that a read waiting for a report
    // that will never come returns.
    for (;;) {
        const int status = command.waitExit(std::chrono::milliseconds(50));
        if (status != -1) {
            // The stand-in of a program on the other machine ends with the run.
            return standIn ? 0 : status;
        }
        if (interrupted.exchange(false)) {
            device.unplug();
        }
    }
}

// With --udc and no COMMAND the program reading the device is on the machine
// at the other end of the cable: nothing here runs for a `wait` to look at or
// a `sigint` to reach. "FILE:LINE: why" for the first such step, else empty.
std::string stepNeedingCommand(const std::vector<Step>& steps, const std::string& scriptName) {
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Wait || step.kind == Step::Kind::Sigint) {
            return scriptName + ":" + std::to_string(step.line) + ": " +
                   (step.kind == Step::Kind::Wait ? "'wait' needs a COMMAND whose output it looks at"
                                                  : "'sigint' needs a COMMAND to interrupt");
        }
    }
    return "";
}

// The model's device with the descriptors the script states.
Descriptors describedDevice(const ParseResult& script) {
    return withStated(buildDescriptors(kDeviceVendorId, kDeviceProductId), statedDescriptors(script.steps));
}

// Says the first step this run cannot carry out, before a boot and before
// COMMAND: on the transport it would pass without doing anything, or with a
// stand-in for COMMAND nothing runs for it. False when there is none.
bool saidAStepItCannotDo(const Options& options, const ParseResult& script, const std::string& scriptName,
                         const std::vector<ReplayPlace>& places, bool standIn) {
    const auto described = std::find_if(script.steps.begin(), script.steps.end(),
                                         [](const Step& step) { return step.kind == Step::Kind::Describe; });
    if (described != script.steps.end() && options.transport->whyNotTheseDescriptors != nullptr) {
        const std::string why = options.transport->whyNotTheseDescriptors(describedDevice(script));
        if (!why.empty()) {
            // A replay's descriptors are the capture's, not a line's.
            const std::string where =
                places.empty() ? scriptName + ":" + std::to_string(described->line) + ": the descriptors stated"
                               : scriptName + ": the descriptors recorded";
            std::fprintf(stderr, "usbsim: %s cannot be served on %s: %s\n", where.c_str(),
                         transportDescription(options.transport->kind).c_str(), why.c_str());
            return true;
        }
    }
    if (const Step* step = ScriptRunner::firstStepItCannotDo(script.steps, options.transport->faults)) {
        const std::string why = cannotMakeHappen(*options.transport, *ScriptRunner::faultOf(step->kind));
        if (places.empty()) {
            std::fprintf(stderr, "usbsim: %s:%d: %s\n", scriptName.c_str(), step->line, why.c_str());
        } else {
            // Only a replay's failed transfer, an error of the bus, is one it cannot do.
            const char* status = step->urbStatus == -EOVERFLOW ? "-EOVERFLOW"
                                 : step->urbStatus == -EPIPE   ? "-EPIPE"
                                                               : "-EPROTO";
            std::fprintf(stderr,
                         "usbsim: %s: the device's read that failed with %s: %s; '--errors-as-halts' plays it "
                         "as a halt (the read fails as stalled), or '--from' and '--to' replay a part without it\n",
                         placeText(places[step - script.steps.data()], scriptName).c_str(), status, why.c_str());
        }
        return true;
    }
    if (const std::string unmet = standIn ? stepNeedingCommand(script.steps, scriptName) : ""; !unmet.empty()) {
        std::fprintf(stderr, "usbsim: %s\n", unmet.c_str());
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = parseArguments(argc, argv, options);
    if (status >= 0) {
        return status;
    }

    // The script or capture is read once, here: the usbsim started again
    // under umockdev-wrapper or in the guest is handed the bytes.
    const bool replaying = !options.replay.capturePath.empty();
    const std::string inputPath = replaying ? options.replay.capturePath : options.scriptPath;
    std::string input;
    std::string readError;
    if (!readInput(inputPath, replaying ? kMaxCaptureBytes : kMaxScriptBytes, replaying ? "capture" : "script",
                   input, readError)) {
        std::fprintf(stderr, "usbsim: cannot read %s%s: %s\n", replaying ? "" : "script ", inputPath.c_str(),
                     readError.c_str());
        return kUsageError;
    }
    ParseResult script;
    std::string scriptName;
    std::vector<ReplayPlace> places;
    status = loadScript(options, input, script, scriptName, places);
    if (status >= 0) {
        return status;
    }
    // The stand-in ends within a second of a usbsim that was killed.
    const bool standIn = options.servesAnotherMachine();
    if (saidAStepItCannotDo(options, script, scriptName, places, standIn)) {
        return kUsageError;
    }
    if (standIn) {
        options.command = {"/bin/sh", "-c", "while kill -0 \"$0\" 2> /dev/null; do sleep 1; done",
                           std::to_string(getpid())};
    }
    if (options.command.empty()) {
        std::string self = selfExecutable();
        options.command.push_back(self.substr(0, self.rfind('/') + 1) + "reportmon");
    }

    // The warnings are said once: not by the usbsim run again in the guest,
    // and on this machine before the boot, or after the start again under
    // umockdev-wrapper.
    if (options.bootTheGuest) {
        warnOf(script);
        return runInTheGuest(argc, argv, options, inputPath, input);
    }
    if (!prepareThisProcess(argc, argv, options, inputPath, input)) {
        return kCannotStart;
    }
    if (!options.inTheGuest) {
        warnOf(script);
    }
    blockForwardedSignals();

    VirtualDevice device(options.udc.empty() ? transportFactory(options.transport->kind) : gadgetFactory(options.udc),
                         describedDevice(script));
    device.setWriteObserver([](const VirtualDevice::Bytes& bytes) {
        std::fprintf(stderr, "usbsim: OUT 0x01:%s\n", hexBytes(bytes, " ").c_str());
    });

    // The steps at the top of the script that set the device up (plugs, a
    // refused claim, queued reports, failures, a halt) are done before
    // COMMAND first looks at the device.
    ScriptRunner::Result setUp = ScriptRunner::setUp(device, script.steps);
    if (setUp.outcome == ScriptRunner::Outcome::PlugFailed) {
        std::fprintf(stderr, "usbsim: %s:%d: cannot plug the device in: %s\n", scriptName.c_str(),
                     script.steps[setUp.step].line, setUp.error.c_str());
        return kPlugFailed;
    }
    std::unique_ptr<ChildProcess> command = startCommand(options.command, options.transport->interruptRoute, script.steps);
    if (!command) {
        return kCannotStart;
    }
    return runBeside(device, *command, script, scriptName, setUp.step, standIn);
}
