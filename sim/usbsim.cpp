// usbsim: runs a command against an emulated 2833:0002 device, driven by a script.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kernel_mode.h"
#include "proc.h"
#include "script.h"
#include "script_runner.h"
#include "virtual_device.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kWaitNotMet = 3;
constexpr int kCannotStart = 127;
// How long COMMAND has to end on SIGTERM before it gets SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);

const char kUsage[] = "usage: usbsim [--kernel] [--script FILE] [--] [COMMAND [ARG...]]\n";
const char kHelp[] = R"(
Runs COMMAND (by default the reportmon beside usbsim) against an emulated
2833:0002 USB HID device, reached through the real libusb, and drives the
device by a script. COMMAND's output is passed through; a wait for a text
looks at it.

Options:
  --kernel                       run the script and COMMAND in a QEMU guest
                                 with Debian's kernel, the device served to it
                                 over USB/IP (see the README)
  --script FILE, --script=FILE   the script to run (default: the built-in demo)
  -h, --help                     this text
  --                             ends the options: COMMAND and its arguments

)";
const char kStatusHelp[] = R"(
Exit status:
  COMMAND's own (128 + N when signal N ended it)
  2    a bad option or script; COMMAND is not started
  3    a wait did not see its text (in time, or before COMMAND ended); a
       COMMAND still running then gets SIGTERM, and SIGKILL 2s later
  127  COMMAND or the emulator cannot be started
Ctrl-C (SIGINT) ends the script at once and goes on to COMMAND's process
group as a 'sigint' step does; the device is then unplugged, so that a read
waiting for a report returns.
)";

// Everything the command line says.
struct Options {
    std::string scriptPath;  // empty: the built-in demo
    bool onTheKernel = false;  // --kernel: boot the guest and run there
    bool inTheGuest = false;   // the usbsim that --kernel starts inside the guest
    std::vector<std::string> command;
};

// Reads the options into `options`; returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, Options& options) {
    int at = 1;
    for (; at < argc; ++at) {
        std::string arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::printf("%s%s%s%s", kUsage, kHelp, kScriptHelp, kStatusHelp);
            return 0;
        }
        if (arg == kKernelOption || arg == kGuestOption) {
            (arg == kKernelOption ? options.onTheKernel : options.inTheGuest) = true;
        } else if (arg == "--script" || arg.rfind("--script=", 0) == 0) {
            if (arg == "--script" && at + 1 < argc && std::strcmp(argv[at + 1], "--") != 0) {
                options.scriptPath = argv[++at];
            } else if (arg != "--script") {
                options.scriptPath = arg.substr(9);
            }
            if (options.scriptPath.empty()) {
                std::fprintf(stderr, "usbsim: '--script' needs the name of a script file\n%s", kUsage);
                return kUsageError;
            }
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "usbsim: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return kUsageError;
        } else {
            break;
        }
    }
    options.command.assign(argv + at, argv + argc);
    return -1;
}

// The script's text into `text`; false with the reason in `error`.
bool readScript(const std::string& path, std::string& text, std::string& error) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    std::ifstream file(path);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    // One byte past the limit tells a script at the limit from a longer one;
    // a device such as /dev/zero never ends on its own.
    std::string content(kMaxScriptBytes + 1, '\0');
    file.read(&content[0], static_cast<std::streamsize>(content.size()));
    if (file.bad()) {
        error = std::strerror(errno);
        return false;
    }
    content.resize(static_cast<size_t>(file.gcount()));
    if (content.size() > kMaxScriptBytes) {
        error = "longer than " + std::to_string(kMaxScriptBytes >> 20) + " MiB, the most a script may hold";
        return false;
    }
    text = std::move(content);
    return true;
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

std::string hex(const VirtualDevice::Bytes& bytes) {
    std::string text;
    char piece[4];
    for (uint8_t byte : bytes) {
        std::snprintf(piece, sizeof piece, " %02x", byte);
        text += piece;
    }
    return text;
}

// SIGINT and SIGTERM, taken by a SignalThread; every other thread blocks them.
sigset_t forwardedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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
                     scriptName.c_str(), wait.line, wait.text.c_str(), wait.duration.count() / 1000.0,
                     static_cast<long long>(kTermGrace.count()), kWaitNotMet);
        endCommand(command);
    } else {
        std::fprintf(stderr, "usbsim: %s:%d: COMMAND ended with status %d before \"%s\" showed\n",
                     scriptName.c_str(), wait.line, command.waitExit(std::chrono::milliseconds(0)), wait.text.c_str());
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = parseArguments(argc, argv, options);
    if (status >= 0) {
        return status;
    }

    std::string scriptText = kDefaultScript;
    std::string scriptName = "(built-in script)";
    if (!options.scriptPath.empty()) {
        std::string error;
        if (!readScript(options.scriptPath, scriptText, error)) {
            std::fprintf(stderr, "usbsim: cannot read script %s: %s\n", options.scriptPath.c_str(), error.c_str());
            return kUsageError;
        }
        scriptName = options.scriptPath;
    }
    ParseResult script = parseScript(scriptText, scriptName);
    if (!script.error.empty()) {
        std::fprintf(stderr, "usbsim: %s\n", script.error.c_str());
        return kUsageError;
    }
    // With --kernel the usbsim on this machine has warned already, before the boot.
    for (size_t i = 0; !options.inTheGuest && i < script.warnings.size(); ++i) {
        std::fprintf(stderr, "usbsim: warning: %s\n", script.warnings[i].c_str());
    }
    if (options.command.empty()) {
        std::string self = selfExecutable();
        options.command.push_back(self.substr(0, self.rfind('/') + 1) + "reportmon");
    }

    if (options.onTheKernel) {
        return runUsbsimInGuest(argc, argv, options.scriptPath, options.command[0]);
    }
    if (!options.inTheGuest) {
        VirtualDevice::enterMockEnvironment(argc, argv);
    }
    blockForwardedSignals();

    VirtualDevice device(usbsimTransport(options.inTheGuest));
    device.setWriteObserver([](const VirtualDevice::Bytes& bytes) {
        std::fprintf(stderr, "usbsim: OUT 0x01:%s\n", hex(bytes).c_str());
    });

    // Plugs at the top of the script happen before COMMAND looks for the device.
    size_t first = 0;
    for (; first < script.steps.size() && script.steps[first].kind == Step::Kind::Plug; ++first) {
        device.plug(script.steps[first].kernelDriver);
    }

    ChildOptions childOptions;
    childOptions.searchPath = true;
    childOptions.stdoutOnTerminal = true;
    childOptions.stderrWithStdout = outputsAreOne();
    childOptions.ownSession = true;
    childOptions.copyStdoutTo = STDOUT_FILENO;
    childOptions.copyStderrTo = STDERR_FILENO;
    std::string error;
    std::unique_ptr<ChildProcess> command = ChildProcess::start(options.command, childOptions, error);
    if (!command) {
        std::fprintf(stderr, "usbsim: %s\n", error.c_str());
        return kCannotStart;
    }

    ScriptRunner runner(device, *command);
    std::atomic<bool> interrupted{false};
    // Declared after what it uses, so that it stops before they go.
    SignalThread signals([&](int number) {
        if (number == SIGINT) {
            command->interrupt();
        } else {
            command->signalGroup(number);
        }
        interrupted = true;
        runner.interrupt();
    });

    ScriptRunner::Result result = runner.run(script.steps, first);
    if (result.outcome == ScriptRunner::Outcome::WaitTimedOut || result.outcome == ScriptRunner::Outcome::WaitUnmet) {
        return endOnUnmetWait(scriptName, script.steps[result.step], result.outcome, *command);
    }

    // The script is over; the device stays as it is until COMMAND ends. A
    // Ctrl-C then also pulls the cable, so that a read waiting for a report
    // that will never come returns.
    for (;;) {
        status = command->waitExit(std::chrono::milliseconds(50));
        if (status != -1) {
            return status;
        }
        if (interrupted.exchange(false)) {
            device.unplug();
        }
    }
}
