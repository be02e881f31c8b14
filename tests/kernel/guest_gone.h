// Whether a guest that a test started has gone with whoever ran it. A test
// finds its QEMU by a folder of its own on QEMU's command line (the cache, or
// a folder exported to the guest); run-in-guest gives each run a folder in
// its cache, which names QEMU's -pidfile and which its guard removes.
#ifndef TESTS_KERNEL_GUEST_GONE_H
#define TESTS_KERNEL_GUEST_GONE_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "support/processes.h"
#include "support/time_bounds.h"

// Whether `gone` comes to hold, looked at every 100 ms: what a runner's end
// takes with it goes within seconds, longer on a busy machine; the bound
// only ends the wait for what never goes.
inline bool goneInTime(const std::function<bool()>& gone) {
    const auto deadline = std::chrono::steady_clock::now() + scaledBound(std::chrono::seconds(30));
    while (!gone()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Whether no process but this one has `text` in its command line.
inline bool noProcessNames(const std::string& text) {
    return processesNaming(text).empty();
}

// The run folder of the QEMU whose command line names `text`, "" while none does.
inline std::string runFolderOfTheQemuNaming(const std::string& text) {
    const std::string option = std::string("\0-pidfile\0", 10);
    for (pid_t pid : processesNaming(text)) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t at = line.find(option);
        if (at != std::string::npos) {
            std::string pidfile = line.substr(at + option.size(), line.find('\0', at + option.size()) - at - option.size());
            return pidfile.substr(0, pidfile.rfind('/'));
        }
    }
    return "";
}

// Whether, in time (goneInTime), no process names `text` or `runFolder`
// (QEMU, timeout, the guard and the output copiers all do) and the run
// folder is gone.
inline bool guestGone(const std::string& text, const std::string& runFolder) {
    return goneInTime([&] {
        std::error_code error;
        return noProcessNames(text) && noProcessNames(runFolder) && !std::filesystem::exists(runFolder, error) && !error;
    });
}

#endif
