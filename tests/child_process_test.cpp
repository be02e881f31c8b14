// The process harness that usbsim, the tests and the benchmark share.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "signals.h"
#include "temp_folder.h"

using namespace std::chrono_literals;

namespace {

std::unique_ptr<ChildProcess> startShell(const std::string& script, const ChildOptions& options = {}) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", script}, options);
}

// Keeps every processor busy while it lives, as a loaded machine would.
class ProcessorLoad {
public:
    ProcessorLoad() {
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                while (busy_) {
                }
            });
        }
    }
    ~ProcessorLoad() {
        busy_ = false;
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    std::atomic<bool> busy_{true};
    std::vector<std::thread> threads_;
};

// A child that writes its last bytes and exits at once: its output must be
// whole the moment waitExit() returns, on a loaded machine too, where the
// readers may not run for a while after the child has gone.
TEST(ChildProcess, OutputIsWholeOnceWaitExitReturns) {
    ProcessorLoad load;
    // 60,000 bytes fit in a pipe, so the child exits without waiting for the
    // reader, which then has many reads to make.
    const std::string script = "head -c 60000 /dev/zero | tr '\\0' x; echo last; echo error-last >&2; exit 7";
    const std::string expectedOut = std::string(60000, 'x') + "last\n";
    struct Case {
        const char* name;
        bool onTerminal;
        bool merged;
    } cases[] = {{"pipes", false, false}, {"terminal", true, false}, {"one terminal for both", true, true}};
    for (const Case& c : cases) {
        int cut = 0;
        for (int run = 0; run < 150; ++run) {
            ChildOptions options;
            options.stdoutOnTerminal = c.onTerminal;
            options.stderrWithStdout = c.merged;
            auto child = startShell(script, options);
            ASSERT_EQ(child->waitExit(), 7);
            std::string out = child->stdoutText();
            std::string err = child->stderrText();
            bool whole = c.merged ? out == expectedOut + "error-last\n" && err.empty()
                                  : out == expectedOut && err == "error-last\n";
            cut += whole ? 0 : 1;
        }
        EXPECT_EQ(cut, 0) << c.name << ": runs of 150 whose output was cut short";
    }
}

// A text the child never wrote is known not to come once it has ended: the
// wait ends there, not at its bound, so that a run that cannot start (a
// guest without QEMU) is told at once, and the text that did come counts.
TEST(ChildProcess, AWaitForStderrEndsWithTheChild) {
    auto child = startShell("echo 'Cannot open device' >&2");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child->waitForStderr("never written\n", 1, 600s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300s) << "the wait outlasted the child";
    EXPECT_TRUE(child->waitForStderr("Cannot open device\n", 1, 600s));
    EXPECT_FALSE(child->waitForStderr("Cannot open device\n", 2, 600s));
    EXPECT_EQ(child->waitExit(10s), 0);
}

// The status as a shell shows it, and apart from it the signal that killed
// the child: an exit with 128 + N is no death by signal N.
TEST(ChildProcess, ExitStatusIsTheCodeOr128PlusTheSignal) {
    struct Case {
        const char* script;
        int status;
        int killedBy;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"exit 143", 128 + SIGTERM, 0},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
        {"kill -INT $$", 128 + SIGINT, SIGINT},
    };
    for (const Case& c : cases) {
        auto child = startShell(c.script);
        EXPECT_EQ(child->waitExit(), c.status) << c.script;
        EXPECT_EQ(child->killedBy(), c.killedBy) << c.script;
    }
}

TEST(ChildProcess, OneStreamForBothKeepsTheOrderWritten) {
    std::string script;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        script += "echo out" + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2; ";
        expected += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
    }
    for (bool onTerminal : {false, true}) {
        ChildOptions options;
        options.stdoutOnTerminal = onTerminal;
        options.stderrWithStdout = true;
        auto child = startShell(script, options);
        ASSERT_EQ(child->waitExit(), 0);
        EXPECT_EQ(child->stdoutText(), expected) << (onTerminal ? "terminal" : "pipe");
    }
}

TEST(ChildProcess, CopiesTheOutputAsItArrives) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ChildOptions options;
    options.copyStdoutTo = ends[1];
    options.copyStderrTo = ends[1];
    auto child = startShell("echo one; sleep 0.2; echo two >&2; exec sleep 30", options);
    std::string copied;
    char buffer[64];
    while (copied.size() < 8) {
        ssize_t count = read(ends[0], buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        copied.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_EQ(copied, "one\ntwo\n");  // while the child still runs
    EXPECT_EQ(child->waitExit(0ms), -1);
    child.reset();  // kills it
    close(ends[0]);
    close(ends[1]);
}

// With keepsLine only the lines it asks for are kept, each judged whole
// once it has ended (this one in two writes), on either stream, however
// much follows them: here megabytes more than keepOutputBytes, which no
// longer pushes the kept line out. The line under way stays until it ends.
TEST(ChildProcess, KeepsTheLinesAskedForHoweverMuchFollowsThem) {
    ChildOptions options;
    options.keepOutputBytes = 4096;
    options.keepsLine = [](std::string_view line) { return line.find("Detached!") != std::string_view::npos; };
    auto child = startShell(
        "printf 'Kernel Driver De'; sleep 0.2; printf 'tached!\\n'; yes 'Data read: 1 0 0 0 0 ' | head -n 250000; "
        "echo 'Detached! on error' >&2; yes 'Data read on error' | head -n 250000 >&2; printf 'last, under way'",
        options);
    ASSERT_EQ(child->waitExit(), 0);
    const std::string out = child->stdoutText();
    const std::string err = child->stderrText();
    EXPECT_TRUE(out == "Kernel Driver Detached!\nlast, under way") << out.size() << " bytes: " << out.substr(0, 80);
    EXPECT_TRUE(err == "Detached! on error\n") << err.size() << " bytes: " << err.substr(0, 80);
}

// A line under way that forgetOutputBefore() cuts is judged, once it ends,
// by what is left of it: here a wait matched "Detached!" in it, and the rest
// holds no text a wait could match, or does.
TEST(ChildProcess, ALineCutWhileUnderWayIsJudgedByWhatIsLeft) {
    TempFolder folder("line-cut");
    for (const std::string rest : {"two", "two, Detached! again"}) {
        ChildOptions options;
        options.keepOutputBytes = 4096;
        options.keepsLine = [](std::string_view line) { return line.find("Detached!") != std::string_view::npos; };
        auto child = startShell("echo 'Detached! first'; printf 'one Detached! '; "
                                "while [ ! -e '" + folder / "go" + "' ]; do sleep 0.01; done; echo '" + rest + "'",
                                options);
        size_t cut = 0;
        ASSERT_TRUE(child->waitUntil(
            [&](const ChildOutput& output) {
                const size_t at = output.out.find("one Detached! ");
                cut = output.outStart + at + 14;
                return at != std::string::npos || output.ended;
            },
            std::chrono::steady_clock::now() + 20s));
        child->forgetOutputBefore(cut, 0);
        folder.write("go", "");
        ASSERT_EQ(child->waitExit(), 0);
        const bool holdsText = rest.find("Detached!") != std::string::npos;
        EXPECT_EQ(child->stdoutText(), holdsText ? rest + "\n" : "") << rest;
        std::remove((folder / "go").c_str());
    }
}

TEST(ChildProcess, AProgramThatCannotStartIsAFailureWithItsReason) {
    std::string error;
    ChildOptions options;
    EXPECT_EQ(ChildProcess::start({"/nonexistent/program"}, options, error), nullptr);
    EXPECT_EQ(error, "cannot start '/nonexistent/program': No such file or directory");
    options.searchPath = true;
    EXPECT_NE(ChildProcess::start({"true"}, options, error), nullptr);
    options.searchPath = false;
    EXPECT_EQ(ChildProcess::start({"true"}, options, error), nullptr);
}

// The thread that took the last SIGUSR1 of signalLandsOn().
std::atomic<pid_t> signalledThread{0};

// The thread of this process on which SIGUSR1 sent by `route` runs its
// handler, with a second thread beside the main one that takes it as well;
// 0 when it never arrives.
pid_t signalLandsOn(SignalRoute route) {
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = [](int) { signalledThread = static_cast<pid_t>(syscall(SYS_gettid)); };
    sigaction(SIGUSR1, &action, &before);
    signalledThread = 0;
    std::atomic<bool> done{false};
    std::thread beside([&] {
        while (!done) {
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(20ms);  // the thread exists, as /proc lists it
    sendSignal(getpid(), SIGUSR1, route);
    for (int i = 0; i < 1000 && signalledThread == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    beside.join();
    sigaction(SIGUSR1, &before, nullptr);
    return signalledThread;
}

// A program that reads the emulated device on its main thread keeps its read
// only when the signal lands on another thread.
TEST(Signals, BesideTheReaderASignalLandsOffTheMainThreadAndToTheProcessOnIt) {
    pid_t beside = signalLandsOn(SignalRoute::BesideTheReader);
    EXPECT_NE(beside, 0) << "the signal never arrived";
    EXPECT_NE(beside, getpid()) << "it landed on the main thread";
    EXPECT_EQ(signalLandsOn(SignalRoute::ToTheProcess), getpid());
}

// In a session of its own, an interrupt reaches every process of the child's
// group, not only the child: here a shell that waits for another shell.
TEST(ChildProcess, InItsOwnSessionAnInterruptReachesTheWholeGroup) {
    ChildOptions options;
    options.ownSession = true;
    auto child = startShell(
        "trap 'echo outer got it' INT; "
        "sh -c 'trap \"echo inner got it; exit 0\" INT; echo ready; while :; do sleep 0.05; done'; "
        "echo outer done",
        options);
    ASSERT_TRUE(child->waitUntil([](const ChildOutput& output) { return output.out == "ready\n"; },
                                 std::chrono::steady_clock::now() + 10s));
    EXPECT_NE(getpgid(child->pid()), getpgid(0));
    child->interrupt();
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stdoutText(), "ready\ninner got it\nouter got it\nouter done\n");
}

TEST(ChildProcess, SignalGroupEndsEveryProcessOfTheGroup) {
    ChildOptions options;
    options.ownSession = true;
    // `cat` keeps the output open after the shell has gone: the output ends
    // only when every process of the group has.
    auto child = startShell("sleep 60 | cat", options);
    EXPECT_EQ(child->waitExit(200ms), -1);
    child->signalGroup(SIGTERM);
    EXPECT_EQ(child->waitExit(), 128 + SIGTERM);
}

// As a user's shell starts a program on its terminal: stdin, stdout and stderr
// there, the terminal its controlling one, its group in the foreground; a ^C
// typed there reaches it as SIGINT, and a line typed reaches its stdin.
TEST(ChildProcess, OnATerminalOfItsOwnItTakesWhatIsTypedAndACtrlCAsSigint) {
    ChildOptions options;
    options.ownTerminal = true;
    auto child = startShell(
        "trap 'echo interrupted; exit 7' INT; "
        "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo 'all three on a terminal'; "
        "{ : </dev/tty; } 2>/dev/null && echo 'a controlling terminal'; "
        "tty; echo 'to stderr' >&2; read line; echo \"read $line\"; "
        "while :; do sleep 0.05; done",
        options);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(child->waitUntil([](const ChildOutput& output) { return output.out.find("to stderr\n") != std::string::npos || output.ended; },
                                 deadline))
        << child->stdoutText();
    std::istringstream lines(child->stdoutText());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "all three on a terminal");
    std::getline(lines, line);
    EXPECT_EQ(line, "a controlling terminal");
    std::string terminal;
    std::getline(lines, terminal);

    // pid (comm) state ppid pgrp session tty_nr tpgid
    std::ifstream statFile("/proc/" + std::to_string(child->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state;
    long parent, group, session, controlling, foreground;
    ASSERT_TRUE(fields >> state >> parent >> group >> session >> controlling >> foreground) << stat;
    EXPECT_EQ(group, child->pid());
    EXPECT_EQ(session, child->pid());
    EXPECT_EQ(foreground, child->pid()) << "its group is not the terminal's foreground group";
    struct stat device {};
    ASSERT_EQ(::stat(terminal.c_str(), &device), 0) << terminal;
    EXPECT_EQ(makedev(major(static_cast<dev_t>(controlling)), minor(static_cast<dev_t>(controlling))), device.st_rdev)
        << terminal << " is not its controlling terminal";

    ASSERT_TRUE(child->type("a line\n"));
    ASSERT_TRUE(child->waitUntil([](const ChildOutput& output) { return output.out.find("read a line\n") != std::string::npos; },
                                 deadline))
        << child->stdoutText();
    EXPECT_EQ(child->waitExit(200ms), -1) << "it ended before the Ctrl-C";
    ASSERT_TRUE(child->type("\x03"));
    EXPECT_EQ(child->waitExit(), 7);
    // Raw: no "\r\n", nothing typed echoed; standard error on the terminal too.
    EXPECT_EQ(child->stdoutText(), "all three on a terminal\na controlling terminal\n" + terminal +
                                       "\nto stderr\nread a line\ninterrupted\n");
    EXPECT_EQ(child->stderrText(), "");
}

TEST(ChildProcess, RunGivesTheStatusAndOutputOfARunToItsEnd) {
    struct Case {
        std::vector<std::string> argv;
        std::chrono::milliseconds timeout;
        ChildRun expected;
    } cases[] = {
        // Each argument as it is, spaces and quotes too: no shell splits them.
        {{"/bin/sh", "-c", "printf '[%s]' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "it's", "$HOME"},
         10s,
         {3, "[a b][it's][$HOME]", "oops\n"}},
        {{"/nonexistent/program"}, 10s, {-1, "", "cannot start '/nonexistent/program': No such file or directory"}},
        {{"/bin/sh", "-c", "echo started; exec sleep 30"}, 300ms, {-1, "started\n", ""}},
    };
    for (const Case& c : cases) {
        ChildRun run = ChildProcess::run(c.argv, {}, c.timeout);
        EXPECT_EQ(run.status, c.expected.status) << c.argv.back();
        EXPECT_EQ(run.out, c.expected.out) << c.argv.back();
        EXPECT_EQ(run.err, c.expected.err) << c.argv.back();
    }
}

// execInPlace in a child of its own that has first set up its signals as a
// program of ours may have (GLib ignores SIGPIPE; a signal thread's owner
// blocks the rest): the exit status and what the program wrote.
ChildRun execInPlaceFromAChild(const std::vector<std::string>& args, const InPlaceOptions& options) {
    int ends[2];
    if (pipe(ends) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
        signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        execInPlace(args, options);
        _exit(errno == ENOENT ? 127 : 126);
    }
    close(ends[1]);
    ChildRun run;
    char buffer[512];
    for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            run.out.append(buffer, static_cast<size_t>(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        run.status = exitStatusOf(status);
    }
    return run;
}

TEST(ChildProcess, ExecInPlaceCanStartTheProgramWithDefaultSignalsAndFindItInPath) {
    const std::string masks = "SigBlk:\t0000000000000200\nSigIgn:\t0000000000001000\n";
    const std::string cleared = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    struct Case {
        const char* program;
        bool searchPath;
        bool defaultSignals;
        int status;
        std::string out;
    } cases[] = {
        {"/bin/grep", false, false, 0, masks},  // what the program inherits when nobody clears it
        {"/bin/grep", false, true, 0, cleared},
        {"grep", true, true, 0, cleared},
        {"grep", false, true, 127, ""},
    };
    for (const Case& c : cases) {
        InPlaceOptions options;
        options.searchPath = c.searchPath;
        options.defaultSignals = c.defaultSignals;
        ChildRun run = execInPlaceFromAChild({c.program, "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, options);
        SCOPED_TRACE(std::string(c.program) + (c.searchPath ? " searched" : "") + (c.defaultSignals ? " defaults" : ""));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
    }
}

}  // namespace
