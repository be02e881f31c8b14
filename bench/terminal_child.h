// A program on a pseudo-terminal of its own, as a user runs it: a Ctrl-C
// typed there reaches it as the line discipline sends it, to its foreground
// process group, and what it prints is read as it comes so it never blocks.
#ifndef BENCH_TERMINAL_CHILD_H
#define BENCH_TERMINAL_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TerminalChild {
public:
    // Starts `argv` with its standard streams on the terminal; pid() is -1
    // when it cannot be started.
    explicit TerminalChild(const std::vector<std::string>& argv);
    // Kills the program if it still runs.
    ~TerminalChild();
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    pid_t pid() const { return pid_; }
    // Types `keys` at the terminal.
    bool type(const std::string& keys);
    // The exit status (128 + signal when killed), or -1 while it still runs
    // after `timeout`.
    int waitExit(std::chrono::milliseconds timeout);
    std::string output();

private:
    void drain();

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::mutex mutex_;
    std::string output_;  // guarded by mutex_
    std::thread reader_;
};

#endif
