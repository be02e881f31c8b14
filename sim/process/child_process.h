// The process harness: every program that usbsim, the tests and the
// benchmark start is started here. A child runs with its standard output
// and standard error collected (usbsim's COMMAND, the real reportmon, the
// benchmark's readers, the tools a test asks), or on a terminal of its own
// as a user starts it (a Ctrl-C typed there); execInPlace() replaces this
// process with another program.
//
// A child dies with us, even when we are killed by SIGKILL: a guard beside
// it kills it (its process group, with ownSession) once we are gone.
//
// A child's output counts as complete only once both of its streams have
// reached end of file after its exit: waitExit() and the end seen by
// waitUntil() wait for that, so what the getters return after them is all
// the child wrote.
#ifndef SIM_CHILD_PROCESS_H
#define SIM_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output_text.h"
#include "proc.h"
#include "signals.h"

struct ChildOptions {
    std::vector<std::string> extraEnv;  // "NAME=value", added to or replacing the current environment
    bool searchPath = false;            // look argv[0] up in PATH, as a shell does
    // Standard output on a pseudo-terminal, so that the child writes line by
    // line as on a user's terminal; otherwise a pipe.
    bool stdoutOnTerminal = false;
    // Standard error on the same pipe or terminal as standard output: one
    // stream, in the order the child wrote it; stderrText() stays empty.
    bool stderrWithStdout = false;
    // A session and process group of its own, so that signalGroup() and
    // interrupt() reach every process it starts, and a Ctrl-C typed at our
    // terminal reaches only us.
    bool ownSession = false;
    // A session of its own whose controlling terminal is a new
    // pseudo-terminal, with standard input, output and error on it, as a
    // shell at a user's terminal starts a program: the child leads the
    // terminal's foreground process group, so a ^C that type() sends reaches
    // that group as SIGINT through the line discipline. Raw otherwise: "\n"
    // stays "\n" and nothing typed is echoed. Implies ownSession and
    // stderrWithStdout.
    bool ownTerminal = false;
    // Descriptors that the child's output is copied to as it arrives, -1 for none.
    int copyStdoutTo = -1;
    int copyStderrTo = -1;
    // Called once, from a reading thread, when copyStdoutTo no longer takes
    // the copy (its reader has gone: EPIPE); the child's output is still collected.
    std::function<void()> onStdoutCopyLost;
    // 0: every byte the child writes is kept. Otherwise each stream keeps at
    // least its last keepOutputBytes bytes (of the lines that keepsLine
    // keeps) and at most twice that, and what forgetOutputBefore() names
    // goes at once: a child that writes for hours costs a bounded amount of
    // memory.
    size_t keepOutputBytes = 0;
    // Null: every line is kept. Otherwise a line is kept only if this holds
    // for it (from forgetOutputBefore()'s position on, with its "\n"), asked
    // once the line has ended, under a lock, from a reading thread; the line
    // under way is kept until then. The bytes of a line not kept count
    // nowhere (see ChildOutput), so that a child whose lines are mostly of
    // no interest keeps the few that are, however much follows them.
    std::function<bool(std::string_view line)> keepsLine;
    // How interrupt() sends its SIGINT: a program that reads the emulated
    // device needs it beside its reader (the transport's interruptRoute).
    SignalRoute interruptRoute = SignalRoute::ToTheProcess;
};

// What a child has written so far, handed to a waitUntil() condition.
struct ChildOutput {
    const std::string& out;
    const std::string& err;
    bool ended;  // exited, and both streams at end of file
    // Where out and err begin in all the child wrote to each stream, of the
    // lines kept (see keepsLine): the bytes before them are no longer kept
    // (see keepOutputBytes).
    size_t outStart;
    size_t errStart;
};

// How a child that ran to its end went: its status as waitExit() returns
// it, and all it wrote. Status -1 when it could not be started (the reason
// in `err`) or had not ended by the timeout (then it is killed).
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Starts `argv` with the current environment plus `extraEnv`, both
    // streams on pipes; aborts when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {});
    // Starts `argv` as `options` say; aborts when it cannot be started.
    ChildProcess(std::vector<std::string> argv, const ChildOptions& options);
    // Starts `argv` as `options` say; null, with the reason in `error`, when
    // it cannot be started ("cannot start 'prog': No such file or directory").
    static std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, const ChildOptions& options,
                                               std::string& error);
    // Runs `argv` as `options` say to its end, or until `timeout`.
    static ChildRun run(std::vector<std::string> argv, const ChildOptions& options = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Kills the child (its process group, with ownSession) if it still runs,
    // then waits for it and its output.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Types `keys` at the child's terminal (ownTerminal); false when it has
    // none or the write fails.
    bool type(const std::string& keys);
    // Sends `number` to the child while it runs.
    void signal(int number);
    // Sends `number` to the child's process group with ownSession, else to the child.
    void signalGroup(int number);
    // SIGINT, as a Ctrl-C at its terminal sends it: sent the way
    // ChildOptions::interruptRoute says, and with ownSession to every process
    // of its group.
    void interrupt();
    // Waits for the exit and the end of both streams. Returns the exit status,
    // 128 + signal for a child killed by a signal, or -1 if either has not
    // come by the timeout.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The signal that killed the child, 0 when it exited (with 128 + N too),
    // once waitExit() has returned its status: what waitExit() cannot tell.
    int killedBy();
    // CPU time and the like of the child, once waitExit() has returned its status.
    const rusage& usage() const { return usage_; }

    // What is kept of each stream: all the child wrote, without keepOutputBytes and keepsLine.
    std::string stdoutText();
    std::string stderrText();
    // With keepOutputBytes, lets go of what the child wrote before these
    // positions in all it wrote to each stream (as ChildOutput counts them):
    // nobody asks for it again. Without, everything stays.
    void forgetOutputBefore(size_t outAt, size_t errAt);
    // Waits until standard error holds `text` at least `count` times; false
    // when it does not by `timeout`, or by the child's end, after which it
    // cannot.
    bool waitForStderr(const std::string& text, int count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `done` holds, called under the lock each time output
    // arrives, the child ends or wakeWaiters() is called, or until `deadline`.
    // Returns done's last answer.
    bool waitUntil(const std::function<bool(const ChildOutput&)>& done, std::chrono::steady_clock::time_point deadline);
    // Makes waitUntil() callers check their condition again, for conditions
    // that also depend on state outside the child.
    void wakeWaiters();

    // Open descriptors and resident memory of the child, read from /proc.
    int openDescriptors() const;
    long residentKiB() const;

private:
    ChildProcess() = default;
    bool launch(std::vector<std::string> argv, const ChildOptions& options, std::string& error);
    // A stream's text as it is kept, and how much of it went before.
    struct Kept {
        std::string text;
        size_t start = 0;
        size_t lineStart = 0;  // where in text the line under way begins
    };
    void collect(int fd, int copyTo, Kept& into, bool& ended, const std::function<void()>& onCopyLost);
    // Lets go of the lines ended in kept.text from `from` on that keepsLine_ turns down.
    void dropLinesNotKept(Kept& kept, size_t from);
    static void forgetBefore(Kept& kept, size_t at);
    void reap();
    bool endedLocked() const { return reaped_ && stdoutEnded_ && stderrEnded_; }

    pid_t pid_ = -1;
    bool ownSession_ = false;
    SignalRoute interruptRoute_ = SignalRoute::ToTheProcess;  // fixed once started
    // The master side of the child's own terminal (ownTerminal), else -1;
    // set before the threads start and fixed after. Read by stdoutReader_,
    // written by type(), closed by the destructor once the reader has ended.
    int terminal_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: set once wait4() has reaped the child, after which
    // its pid may belong to another process and is no longer signalled.
    bool reaped_ = false;
    int status_ = -1;
    int killedBy_ = 0;
    rusage usage_{};
    // Set before the threads start and fixed after.
    size_t keepOutputBytes_ = 0;
    std::function<bool(std::string_view)> keepsLine_;
    Kept stdout_;
    Kept stderr_;
    bool stdoutEnded_ = false;
    bool stderrEnded_ = false;
    // Kills the child if we end before it has been reaped (startGuard); stood
    // down and reaped by the destructor.
    pid_t guard_ = -1;
    int lifeline_ = -1;
    std::thread reaper_;
    std::thread stdoutReader_;
    std::thread stderrReader_;
};

// The exit status a shell would report for a wait() status: the exit code,
// or 128 + the signal that killed the process.
int exitStatusOf(int waitStatus);

struct InPlaceOptions {
    bool searchPath = false;  // look args[0] up in PATH, as a shell does
    // Every signal at its default action and none blocked, so that what this
    // process ignores or blocks (GLib ignores SIGPIPE) does not reach the
    // program that takes its place.
    bool defaultSignals = false;
};

// Runs args[0] with `args` in place of this process; returns only when that
// fails, with errno set.
void execInPlace(std::vector<std::string> args, const InPlaceOptions& options = {});

#endif
