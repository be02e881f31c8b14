// Runs a program as a child with its standard output and standard error
// collected, for tests that drive the real reportmon.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
public:
    // Starts `argv` with the current environment plus `extraEnv` ("NAME=value").
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {});
    // Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number);
    // SIGINT for a program that waits in a read of the emulated device: sent
    // to another of its threads (see signalBesideTheReader).
    void interrupt();
    // Waits for the exit and for the end of both streams, so that the texts
    // are whole after it. Returns the exit status, 128 + signal for a child
    // killed by a signal, or -1 if either has not come by the timeout.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // CPU time and the like of the child, once it has exited.
    const rusage& usage() const { return usage_; }

    std::string stdoutText();
    std::string stderrText();
    // Waits until standard error holds `text` at least `count` times.
    bool waitForStderr(const std::string& text, int count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Open descriptors and resident memory of the child, read from /proc.
    int openDescriptors() const;
    long residentKiB() const;

private:
    void collect(int fd, std::string& into);

    pid_t pid_ = -1;
    int status_ = -1;
    rusage usage_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    int openStreams_ = 2;  // guarded by mutex_, like the texts
    std::thread stdoutReader_;
    std::thread stderrReader_;
};

int countOccurrences(const std::string& text, const std::string& what);
std::string repeated(const std::string& text, int times);
int openDescriptorsOf(const std::string& procDir);

#endif
