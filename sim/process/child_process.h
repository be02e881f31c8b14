// Runs a program as a child with its standard output and standard error
// collected: for usbsim's COMMAND, the tests that drive the real reportmon
// and the benchmark's readers.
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
#include <thread>
#include <vector>

#include "output_text.h"
#include "proc.h"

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
    // Descriptors that the child's output is copied to as it arrives, -1 for none.
    int copyStdoutTo = -1;
    int copyStderrTo = -1;
    // Called once, from a reading thread, when copyStdoutTo no longer takes
    // the copy (its reader has gone: EPIPE); the child's output is still collected.
    std::function<void()> onStdoutCopyLost;
};

// What a child has written so far, handed to a waitUntil() condition.
struct ChildOutput {
    const std::string& out;
    const std::string& err;
    bool ended;  // exited, and both streams at end of file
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
    // Kills the child (its process group, with ownSession) if it still runs,
    // then waits for it and its output.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `number` to the child while it runs.
    void signal(int number);
    // Sends `number` to the child's process group with ownSession, else to the child.
    void signalGroup(int number);
    // SIGINT for a program that waits in a read of the emulated device: sent
    // to another of its threads (see signalBesideTheReader), and with
    // ownSession so to every process of its group.
    void interrupt();
    // Waits for the exit and the end of both streams. Returns the exit status,
    // 128 + signal for a child killed by a signal, or -1 if either has not
    // come by the timeout.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // CPU time and the like of the child, once waitExit() has returned its status.
    const rusage& usage() const { return usage_; }

    std::string stdoutText();
    std::string stderrText();
    // Waits until standard error holds `text` at least `count` times.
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
    void collect(int fd, int copyTo, std::string& into, bool& ended, const std::function<void()>& onCopyLost);
    void reap();
    bool endedLocked() const { return reaped_ && stdoutEnded_ && stderrEnded_; }

    pid_t pid_ = -1;
    bool ownSession_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: set once wait4() has reaped the child, after which
    // its pid may belong to another process and is no longer signalled.
    bool reaped_ = false;
    int status_ = -1;
    rusage usage_{};
    std::string stdout_;
    std::string stderr_;
    bool stdoutEnded_ = false;
    bool stderrEnded_ = false;
    std::thread reaper_;
    std::thread stdoutReader_;
    std::thread stderrReader_;
};

// The exit status a shell would report for a wait() status: the exit code,
// or 128 + the signal that killed the process.
int exitStatusOf(int waitStatus);

#endif
