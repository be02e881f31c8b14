// usbsim: runs a command against an emulated 2833:0002 device, driven by a script.
//
//   usbsim [--kernel] [--script FILE] [--] [COMMAND [ARG...]]
//
// COMMAND defaults to the reportmon installed or built beside usbsim. usbsim
// exits with COMMAND's exit status, 2 for a bad script or bad arguments and
// 127 when COMMAND or the emulator cannot be started.
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_mode.h"
#include "script.h"
#include "signals.h"
#include "virtual_device.h"

extern char** environ;

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotStart = 127;
const char kUsage[] = "usage: usbsim [--kernel] [--script FILE] [--] [COMMAND [ARG...]]\n";

std::atomic<pid_t> commandPid{0};
std::atomic<bool> interrupted{false};

// A Ctrl-C on the terminal reaches COMMAND by itself, as it shares our
// process group; a signal sent to usbsim alone is passed on.
void onSignal(int number, siginfo_t* info, void*) {
    interrupted = true;
    pid_t pid = commandPid;
    if (pid > 0 && info->si_code <= 0) {
        kill(pid, number);
    }
}

std::string selfPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "";
    }
    path[length] = '\0';
    return path;
}

// What COMMAND has printed, kept so that the script can wait for a text.
class Transcript {
public:
    void append(int stream, const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_[stream].append(data, size);
        changed_.notify_all();
    }
    void markExited() {
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
        changed_.notify_all();
    }
    // Waits for `text` on either stream, after what earlier waits matched.
    // Returns false on timeout or when COMMAND has ended without printing it.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool matched = false;
        changed_.wait_for(lock, timeout, [&] {
            for (int stream = 0; stream < 2; ++stream) {
                size_t at = text_[stream].find(text, cursor_[stream]);
                if (at != std::string::npos) {
                    cursor_[stream] = at + text.size();
                    matched = true;
                }
            }
            return matched || exited_;
        });
        return matched;
    }
    bool exited() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exited_;
    }
    // Sleeps for `duration`, or until COMMAND has ended.
    void sleepFor(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, duration, [&] { return exited_; });
    }
    void sleepUntil(std::chrono::steady_clock::time_point when) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, when, [&] { return exited_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_[2];
    size_t cursor_[2] = {0, 0};
    bool exited_ = false;
};

// Copies what COMMAND writes on `from` to our own descriptor `to`.
void pump(int from, int to, int stream, Transcript& transcript) {
    char buffer[4096];
    for (;;) {
        ssize_t count = read(from, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // EIO from a pty whose other side is closed, or end of a pipe
        }
        transcript.append(stream, buffer, static_cast<size_t>(count));
        for (ssize_t done = 0; done < count;) {
            ssize_t written = write(to, buffer + done, static_cast<size_t>(count - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                break;
            }
            done += written;
        }
    }
    close(from);
}

struct Command {
    pid_t pid = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts COMMAND with its standard output on a pseudo-terminal, so that it
// writes line by line as on a user's terminal, and its standard error on a pipe.
bool startCommand(std::vector<std::string>& argv, Command& command, std::string& error) {
    int master;
    int slave;
    struct winsize size {};
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    if (openpty(&master, &slave, nullptr, nullptr, size.ws_col > 0 ? &size : nullptr) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    struct termios mode;
    if (tcgetattr(slave, &mode) == 0) {
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep "\n" as it is
        tcsetattr(slave, TCSANOW, &mode);
    }
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("cannot open a pipe: ") + std::strerror(errno);
        return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(&arg[0]);
    }
    args.push_back(nullptr);
    int result = posix_spawnp(&command.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    close(err[1]);
    if (result != 0) {
        close(master);
        close(err[0]);
        error = "cannot start '" + argv[0] + "': " + std::strerror(result);
        return false;
    }
    command.stdoutFd = master;
    command.stderrFd = err[0];
    return true;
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

void runSteps(const std::vector<Step>& steps, size_t first, const std::string& scriptName, VirtualDevice& device,
              Transcript& transcript) {
    unsigned generated = 0;
    for (size_t i = first; i < steps.size() && !transcript.exited(); ++i) {
        const Step& step = steps[i];
        switch (step.kind) {
        case Step::Kind::Report:
            device.sendReport(step.bytes);
            break;
        case Step::Kind::Stream: {
            auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < step.count && !transcript.exited(); ++n) {
                device.sendReport(generatedReport(generated++));
                transcript.sleepUntil(start + std::chrono::microseconds(static_cast<long>((n + 1) * 1e6 / step.rate)));
            }
            break;
        }
        case Step::Kind::Pause:
            transcript.sleepFor(step.duration);
            break;
        case Step::Kind::Plug:
            device.plug(step.kernelDriver);
            break;
        case Step::Kind::Unplug:
            device.unplug();
            break;
        case Step::Kind::RefuseClaim:
            device.refuseNextClaim();
            break;
        case Step::Kind::Fail:
            device.failNextTransfer(step.urbStatus);
            break;
        case Step::Kind::Sigint:
            if (commandPid > 0) {
                signalBesideTheReader(commandPid, SIGINT);
            }
            break;
        case Step::Kind::Wait:
            if (!transcript.waitFor(step.text, step.duration) && !transcript.exited()) {
                std::fprintf(stderr, "usbsim: %s:%d: \"%s\" did not show within %.1fs; the script stops here\n",
                             scriptName.c_str(), step.line, step.text.c_str(), step.duration.count() / 1000.0);
                return;
            }
            break;
        }
    }
}

int exitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::string scriptPath;
    bool onTheKernel = false;
    bool inTheGuest = false;
    int at = 1;
    for (; at < argc; ++at) {
        std::string arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == kKernelOption || arg == kGuestOption) {
            (arg == kKernelOption ? onTheKernel : inTheGuest) = true;
        } else if (arg == "--script" && at + 1 < argc) {
            scriptPath = argv[++at];
        } else if (arg.rfind("--script=", 0) == 0) {
            scriptPath = arg.substr(9);
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "usbsim: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return kUsageError;
        } else {
            break;
        }
    }

    std::string scriptText = kDefaultScript;
    std::string scriptName = "(built-in script)";
    if (!scriptPath.empty()) {
        std::ifstream file(scriptPath);
        if (!file) {
            std::fprintf(stderr, "usbsim: cannot read script %s: %s\n", scriptPath.c_str(), std::strerror(errno));
            return kUsageError;
        }
        std::ostringstream content;
        content << file.rdbuf();
        scriptText = content.str();
        scriptName = scriptPath;
    }
    ParseResult script = parseScript(scriptText, scriptName);
    if (!script.error.empty()) {
        std::fprintf(stderr, "usbsim: %s\n", script.error.c_str());
        return kUsageError;
    }

    std::vector<std::string> command(argv + at, argv + argc);
    if (command.empty()) {
        std::string self = selfPath();
        command.push_back(self.substr(0, self.rfind('/') + 1) + "reportmon");
    }

    if (onTheKernel) {
        return runUsbsimInGuest(argc, argv, scriptPath, command[0]);
    }
    if (!inTheGuest) {
        VirtualDevice::enterMockEnvironment(argc, argv);
    }

    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    VirtualDevice device(usbsimTransport(inTheGuest));
    device.setWriteObserver([](const VirtualDevice::Bytes& bytes) {
        std::fprintf(stderr, "usbsim: OUT 0x01:%s\n", hex(bytes).c_str());
    });

    // Plugs at the top of the script happen before COMMAND looks for the device.
    size_t first = 0;
    for (; first < script.steps.size() && script.steps[first].kind == Step::Kind::Plug; ++first) {
        device.plug(script.steps[first].kernelDriver);
    }

    Command child;
    std::string error;
    if (!startCommand(command, child, error)) {
        std::fprintf(stderr, "usbsim: %s\n", error.c_str());
        return kCannotStart;
    }
    commandPid = child.pid;

    Transcript transcript;
    std::thread stdoutPump(pump, child.stdoutFd, STDOUT_FILENO, 0, std::ref(transcript));
    std::thread stderrPump(pump, child.stderrFd, STDERR_FILENO, 1, std::ref(transcript));
    int status = 0;
    std::thread reaper([&] {
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        commandPid = 0;
        transcript.markExited();
    });

    runSteps(script.steps, first, scriptName, device, transcript);

    // The script is over; the device stays as it is until COMMAND ends. A
    // Ctrl-C then also pulls the cable, so that a read waiting for a report
    // that will never come returns.
    while (!transcript.exited()) {
        if (interrupted.exchange(false)) {
            device.unplug();
        }
        transcript.sleepFor(std::chrono::milliseconds(50));
    }
    reaper.join();
    stdoutPump.join();
    stderrPump.join();
    return exitStatus(status);
}
