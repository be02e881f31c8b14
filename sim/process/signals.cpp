/*
 * Delivers a signal to a process as a whole, or to one of its threads picked from the /proc task
 * folder. sendSignal() chooses the route; the thread route takes the first non-main thread whose
 * status shows the signal unblocked, and falls back to kill() when none is found or the directed
 * send fails.
 */
#include "signals.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Whether thread `tid` of `pid` blocks signal `number` (runtime threads, such
// as a sanitizer's, block them all).
bool blocks(pid_t pid, pid_t tid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            // Signal n is bit n - 1: for signal 2, a mask of 0x2 shifted right by 1 leaves 1,
            // blocked.
            return (mask >> (number - 1)) & 1;
        }
    }
    // A status that cannot be read, say because the thread has just ended, counts as blocking, so
    // that thread is passed over.
    return true;
}

}  // namespace

int signalBesideTheReader(pid_t pid, int number) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    pid_t other = 0;
    if (dir != nullptr) {
        while (dirent* entry = readdir(dir)) {
            pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
            if (tid > 0 && tid != pid && !blocks(pid, tid, number)) {
                other = tid;
                break;
            }
        }
        closedir(dir);
    }
    if (other > 0 && syscall(SYS_tgkill, pid, other, number) == 0) {
        return 0;
    }
    return kill(pid, number);
}

int sendSignal(pid_t pid, int number, SignalRoute route) {
    return route == SignalRoute::BesideTheReader ? signalBesideTheReader(pid, number) : kill(pid, number);
}
