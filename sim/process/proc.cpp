/*
 * Reads /proc afresh on each call and keeps nothing between calls, so two answers may describe
 * different moments. The queries by group and by parent share one scan of /proc, which asks a
 * predicate about each process. CPU shares come from two readings of run time around a sleep. A
 * process may end between any two steps, so a file that has gone shows as -1, an empty string or a
 * process left out of the list.
 */
#include "proc.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

std::string selfExecutable() {
    char path[PATH_MAX];
    // readlink() writes no terminating '\0', so one byte of the buffer is kept back for it.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "";
    }
    path[length] = '\0';
    return path;
}

int openDescriptorsOf(const std::string& procDir) {
    DIR* dir = opendir(procDir.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    // Listing our own descriptors opens one more for the listing itself.
    return procDir == "/proc/self/fd" ? count - 1 : count;
}

long statusKiBOf(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon and the match at position 0 keep a field from matching a longer name. atol()
        // then skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

long residentKiBOf(pid_t pid) {
    return statusKiBOf(pid, "VmRSS");
}

namespace {

// The parent and the process group in /proc/PID/stat: "pid (comm) state ppid
// pgrp ...", where comm may itself hold spaces and parentheses. False when
// the process is gone.
bool parentAndGroupOf(const std::string& pid, long& parent, long& group) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The last ')' ends comm, as no later field holds one: "7 (a) b) S 1 7" leaves " S 1 7", so
    // parent 1 and group 7.
    size_t end = line.rfind(')');
    char state;
    return end != std::string::npos && std::sscanf(line.c_str() + end + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

// The processes for which `wanted` holds, given their parent and group.
std::vector<pid_t> processesWithParentAndGroup(const std::function<bool(long parent, long group)>& wanted) {
    return processesWhere([&](pid_t pid) {
        long parent;
        long group;
        return parentAndGroupOf(std::to_string(pid), parent, group) && wanted(parent, group);
    });
}

}  // namespace

std::vector<pid_t> processesWhere(const std::function<bool(pid_t pid)>& wanted) {
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(dir)) {
        // Names that do not begin with a digit, such as "self" or "meminfo", read as 0 and are
        // passed over.
        pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid > 0 && wanted(pid)) {
            found.push_back(pid);
        }
    }
    closedir(dir);
    return found;
}

std::vector<pid_t> processesInGroup(pid_t group) {
    return processesWithParentAndGroup([group](long, long of) { return of == group; });
}

std::vector<pid_t> childrenOf(pid_t parent) {
    return processesWithParentAndGroup([parent](long of, long) { return of == parent; });
}

long long cpuNanosOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long long total = 0;
    // Tells a process whose threads have run for 0 ns from one where no thread's file could be
    // read. A thread that ends during the scan is just skipped.
    bool any = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // The first field is the time spent on a CPU, in nanoseconds.
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        long long nanos = 0;
        if (schedstat >> nanos) {
            total += nanos;
            any = true;
        }
    }
    closedir(dir);
    return any ? total : -1;
}

double cpuShareOver(pid_t pid, std::chrono::milliseconds window) {
    return cpuSharesOver({pid}, window).front();
}

std::vector<double> cpuSharesOver(const std::vector<pid_t>& pids, std::chrono::milliseconds window) {
    const auto from = std::chrono::steady_clock::now();
    std::vector<long long> before;
    for (pid_t pid : pids) {
        before.push_back(cpuNanosOf(pid));
    }
    std::this_thread::sleep_for(window);
    std::vector<long long> after;
    for (pid_t pid : pids) {
        after.push_back(cpuNanosOf(pid));
    }
    // The time really elapsed, both readings included, since the sleep may overrun `window`. 50 ms
    // of CPU in 100 ms gives 0.5; several busy threads can give more than 1.
    const double wallNanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count();
    std::vector<double> shares;
    for (size_t i = 0; i < pids.size(); ++i) {
        shares.push_back(before[i] < 0 || after[i] < 0 ? -1 : static_cast<double>(after[i] - before[i]) / wallNanos);
    }
    return shares;
}
