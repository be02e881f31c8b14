#include "child_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "signals.h"

extern char** environ;

namespace {

// The current environment with `extra` ("NAME=value") added or replacing.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    for (const std::string& setting : extra) {
        std::string name = setting.substr(0, setting.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = it->compare(0, name.size(), name) == 0 ? env.erase(it) : it + 1;
        }
        env.push_back(setting);
    }
    return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(&s[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A pseudo-terminal as wide as ours. For output alone it leaves "\n" as it
// is; as a terminal of the child's own it is raw but for ISIG, so that a
// typed ^C becomes SIGINT as at a user's terminal while what is typed is
// neither echoed nor translated.
bool openTerminal(int& master, int& slave, bool ownTerminal, std::string& error) {
    struct winsize size {};
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    if (openpty(&master, &slave, nullptr, nullptr, size.ws_col > 0 ? &size : nullptr) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    struct termios mode;
    if (tcgetattr(slave, &mode) == 0) {
        if (ownTerminal) {
            cfmakeraw(&mode);
            mode.c_lflag |= ISIG;
            mode.c_cc[VINTR] = 3;
        } else {
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        }
        tcsetattr(slave, TCSANOW, &mode);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
}

bool openPipe(int& readEnd, int& writeEnd, std::string& error) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot open a pipe: ") + std::strerror(errno);
        return false;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

// A caller that takes its signals on a thread of its own blocks them
// everywhere else, and a library may ignore some (GLib ignores SIGPIPE):
// the child starts with none blocked and each at its default action.
void initSpawnAttributes(posix_spawnattr_t& attributes, bool ownSession) {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attributes, flags);
}

// Starts a guard that kills `target` (a pid, or with '-' a process group)
// once this process is gone, however it ends: a SIGKILL runs no destructor,
// but it closes our end of the lifeline, which no other process holds
// (close-on-exec). In a session of its own, so that a signal to our process
// group or terminal spares it; a line on the lifeline stands it down.
// It has no environment: it is not part of the child's run, and needs
// nothing but the shell's built-ins. Returns the guard's pid and our end of
// the lifeline in `lifeline`; -1 with the reason in `error` when it cannot start.
pid_t startGuard(const std::string& target, int& lifeline, std::string& error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("cannot open a lifeline: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    initSpawnAttributes(attributes, true);
    std::vector<std::string> argv{"/bin/sh", "-c", "read -r _ || kill -KILL \"$1\"", "child-guard", target};
    std::vector<char*> argPointers = pointersTo(argv);
    char* noEnvironment[] = {nullptr};
    pid_t guard = -1;
    int result = posix_spawn(&guard, argPointers[0], &actions, &attributes, argPointers.data(), noEnvironment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (result != 0) {
        close(ends[0]);
        error = std::string("cannot start a guard (/bin/sh): ") + std::strerror(result);
        return -1;
    }
    lifeline = ends[0];
    return guard;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

}  // namespace

int exitStatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

namespace {
ChildOptions withEnvironment(std::vector<std::string> extraEnv) {
    ChildOptions options;
    options.extraEnv = std::move(extraEnv);
    return options;
}
}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv)
    : ChildProcess(std::move(argv), withEnvironment(std::move(extraEnv))) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, const ChildOptions& options) {
    std::string error;
    if (!launch(std::move(argv), options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
}

std::unique_ptr<ChildProcess> ChildProcess::start(std::vector<std::string> argv, const ChildOptions& options,
                                                  std::string& error) {
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    if (!child->launch(std::move(argv), options, error)) {
        return nullptr;
    }
    return child;
}

bool ChildProcess::launch(std::vector<std::string> argv, const ChildOptions& options, std::string& error) {
    const bool merged = options.stderrWithStdout || options.ownTerminal;
    const bool ownSession = options.ownSession || options.ownTerminal;
    int outRead = -1;
    int outWrite = -1;
    int errRead = -1;
    int errWrite = -1;
    bool opened = options.stdoutOnTerminal || options.ownTerminal
                      ? openTerminal(outRead, outWrite, options.ownTerminal, error)
                      : openPipe(outRead, outWrite, error);
    if (!opened || (!merged && !openPipe(errRead, errWrite, error))) {
        closeAll({outRead, outWrite});
        return false;
    }
    char terminalName[64] = "";
    int unnamed = options.ownTerminal ? ptsname_r(outRead, terminalName, sizeof terminalName) : 0;
    if (unnamed != 0) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(unnamed);
        closeAll({outRead, outWrite});
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.ownTerminal) {
        // The C library makes the child a session leader before it carries
        // out the file actions, and a session leader without a controlling
        // terminal acquires the first terminal it opens without O_NOCTTY,
        // with its own process group in the foreground.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminalName, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, merged ? outWrite : errWrite, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    initSpawnAttributes(attributes, ownSession);

    std::vector<std::string> env = environmentWith(options.extraEnv);
    std::vector<char*> argPointers = pointersTo(argv);
    std::vector<char*> envPointers = pointersTo(env);
    auto spawn = options.searchPath ? posix_spawnp : posix_spawn;
    int result = spawn(&pid_, argPointers[0], &actions, &attributes, argPointers.data(), envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns once the child has carried out its file actions:
    // our side of the terminal can go, the child holds its own.
    closeAll({outWrite, errWrite});
    if (result != 0) {
        pid_ = -1;
        closeAll({outRead, errRead});
        error = "cannot start '" + argv[0] + "': " + std::strerror(result);
        return false;
    }
    const std::string target = (ownSession ? "-" : "") + std::to_string(pid_);
    guard_ = startGuard(target, lifeline_, error);
    if (guard_ < 0) {
        kill(ownSession ? -pid_ : pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        closeAll({outRead, errRead});
        return false;
    }
    ownSession_ = ownSession;
    interruptRoute_ = options.interruptRoute;
    keepOutputBytes_ = options.keepOutputBytes;
    keepsLine_ = options.keepsLine;
    if (options.ownTerminal) {
        terminal_ = outRead;
    }
    stderrEnded_ = merged;
    reaper_ = std::thread([this] { reap(); });
    stdoutReader_ = std::thread([this, outRead, copyTo = options.copyStdoutTo, lost = options.onStdoutCopyLost] {
        collect(outRead, copyTo, stdout_, stdoutEnded_, lost);
    });
    if (errRead >= 0) {
        stderrReader_ = std::thread([this, errRead, copyTo = options.copyStderrTo] {
            collect(errRead, copyTo, stderr_, stderrEnded_, nullptr);
        });
    }
    return true;
}

ChildRun ChildProcess::run(std::vector<std::string> argv, const ChildOptions& options,
                           std::chrono::milliseconds timeout) {
    ChildRun finished;
    std::unique_ptr<ChildProcess> child = start(std::move(argv), options, finished.err);
    if (child) {
        finished.status = child->waitExit(timeout);
        finished.out = child->stdoutText();
        finished.err = child->stderrText();
    }
    return finished;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) {
        return;  // never started: nothing runs, and kill(-1) would reach every process we may signal
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reaped_) {
            kill(ownSession_ ? -pid_ : pid_, SIGKILL);
        }
    }
    reaper_.join();
    stdoutReader_.join();
    if (stderrReader_.joinable()) {
        stderrReader_.join();
    }
    if (terminal_ >= 0) {
        close(terminal_);
    }
    // Reaped: the pid may be another process's now, and the guard must not kill it.
    send(lifeline_, "\n", 1, MSG_NOSIGNAL);
    close(lifeline_);
    while (waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ChildProcess::reap() {
    // Waits for the exit without reaping, so that a signal sent under the
    // lock never reaches another process that took over the pid.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    while (wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
    }
    status_ = exitStatusOf(status);
    killedBy_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    reaped_ = true;
    changed_.notify_all();
}

void ChildProcess::forgetBefore(Kept& kept, size_t at) {
    if (at > kept.start) {
        size_t drop = std::min(at - kept.start, kept.text.size());
        kept.text.erase(0, drop);
        kept.start += drop;
        kept.lineStart -= std::min(drop, kept.lineStart);
    }
}

void ChildProcess::dropLinesNotKept(Kept& kept, size_t from) {
    if (!keepsLine_) {
        return;
    }
    for (size_t end = kept.text.find('\n', from); end != std::string::npos;
         end = kept.text.find('\n', kept.lineStart)) {
        const size_t length = end + 1 - kept.lineStart;
        if (keepsLine_(std::string_view(kept.text).substr(kept.lineStart, length))) {
            kept.lineStart += length;
        } else {
            kept.text.erase(kept.lineStart, length);
        }
    }
}

void ChildProcess::collect(int fd, int copyTo, Kept& into, bool& ended,
                           const std::function<void()>& onCopyLost) {
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // end of a pipe, or EIO from a terminal whose other side is closed
        }
        // Copied before it is seen, so that whoever waits for a text finds it
        // already on our own output.
        if (copyTo >= 0 && !writeAll(copyTo, buffer, static_cast<size_t>(count))) {
            copyTo = -1;
            if (onCopyLost) {
                onCopyLost();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t arrived = into.text.size();
        into.text.append(buffer, static_cast<size_t>(count));
        dropLinesNotKept(into, arrived);
        // Cut back to the bound only when twice over it, so that each byte is
        // moved about once.
        if (keepOutputBytes_ > 0 && into.text.size() > 2 * keepOutputBytes_) {
            forgetBefore(into, into.start + into.text.size() - keepOutputBytes_);
        }
        changed_.notify_all();
    }
    if (fd != terminal_) {
        close(fd);  // type() may still write to the terminal: the destructor closes it
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended = true;
    changed_.notify_all();
}

bool ChildProcess::type(const std::string& keys) {
    return terminal_ >= 0 && writeAll(terminal_, keys.data(), keys.size());
}

void ChildProcess::signal(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) {
        kill(pid_, number);
    }
}

void ChildProcess::signalGroup(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ownSession_) {
        if (!reaped_) {
            kill(pid_, number);
        }
    } else if (!endedLocked()) {
        // While the output is open a member of the group may hold it, and a
        // group with members keeps its id from being reused.
        kill(-pid_, number);
    }
}

void ChildProcess::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ownSession_) {
        if (!reaped_) {
            sendSignal(pid_, SIGINT, interruptRoute_);
        }
        return;
    }
    if (endedLocked()) {
        return;
    }
    for (pid_t member : processesInGroup(pid_)) {
        sendSignal(member, SIGINT, interruptRoute_);
    }
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return endedLocked(); })) {
        return -1;
    }
    return status_;
}

int ChildProcess::killedBy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return killedBy_;
}

std::string ChildProcess::stdoutText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stdout_.text;
}

std::string ChildProcess::stderrText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_.text;
}

void ChildProcess::forgetOutputBefore(size_t outAt, size_t errAt) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepOutputBytes_ == 0) {
        return;  // all of it is kept, for whoever asks at the end
    }
    forgetBefore(stdout_, outAt);
    forgetBefore(stderr_, errAt);
}

bool ChildProcess::waitForStderr(const std::string& text, int count, std::chrono::milliseconds timeout) {
    bool shown = false;
    waitUntil(
        [&](const ChildOutput& output) {
            shown = countOccurrences(output.err, text) >= count;
            return shown || output.ended;
        },
        std::chrono::steady_clock::now() + timeout);
    return shown;
}

bool ChildProcess::waitUntil(const std::function<bool(const ChildOutput&)>& done,
                             std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
        return done(ChildOutput{stdout_.text, stderr_.text, endedLocked(), stdout_.start, stderr_.start});
    });
}

void ChildProcess::wakeWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

int ChildProcess::openDescriptors() const {
    return openDescriptorsOf("/proc/" + std::to_string(pid_) + "/fd");
}

long ChildProcess::residentKiB() const {
    return residentKiBOf(pid_);
}

void execInPlace(std::vector<std::string> args, const InPlaceOptions& options) {
    if (options.defaultSignals) {
        for (int number = 1; number < NSIG; ++number) {
            if (number != SIGKILL && number != SIGSTOP) {
                ::signal(number, SIG_DFL);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    std::vector<char*> raw = pointersTo(args);
    if (options.searchPath) {
        execvp(raw[0], raw.data());
    } else {
        execv(raw[0], raw.data());
    }
}
