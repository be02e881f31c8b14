// The processes a test looks for by what /proc shows of them.
#ifndef TESTS_PROCESSES_H
#define TESTS_PROCESSES_H

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"

// The processes other than this one whose /proc/PID/`file` (cmdline,
// environ: strings joined by NUL bytes) holds `text`.
inline std::vector<pid_t> processesWhoseFileHolds(const std::string& file, const std::string& text) {
    return processesWhere([&](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return pid != getpid() && content.find(text) != std::string::npos;
    });
}

// Waits until no process other than this one has `text` in its /proc/PID/`file`,
// or until `timeout`; returns those still there then, each killed.
inline std::vector<pid_t> processesLeftWhoseFileHolds(const std::string& file, const std::string& text,
                                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pid_t> left = processesWhoseFileHolds(file, text);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = processesWhoseFileHolds(file, text);
    }
    for (pid_t pid : left) {
        kill(pid, SIGKILL);
    }
    return left;
}

// The processes other than this one with `text` in their command line.
inline std::vector<pid_t> processesNaming(const std::string& text) {
    return processesWhoseFileHolds("cmdline", text);
}

// Waits until process `pid` is stopped by a signal (state T in
// /proc/PID/stat, after the command's closing parenthesis); false once it has
// ended, or when it has not stopped within `timeout`.
inline bool waitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return false;
        }
        const size_t end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size()) {
            return false;
        }
        const char state = line[end + 2];
        if (state == 'T') {
            return true;
        }
        if (state == 'Z' || state == 'X') {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

#endif
