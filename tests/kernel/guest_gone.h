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

// Whether `gone` holds within a few seconds: what a runner's end takes
// with it is gone by then.
inline bool goneWithinSeconds(const std::function<bool()>& gone) {
    for (int i = 0; i < 50; ++i) {
        if (gone()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return gone();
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

// Whether, within a few seconds, no process names `text` or `runFolder`
// (QEMU, timeout, the guard and the output copiers all do) and the run
// folder is gone.
inline bool guestGone(const std::string& text, const std::string& runFolder) {
    return goneWithinSeconds([&] {
        std::error_code error;
        return noProcessNames(text) && noProcessNames(runFolder) && !std::filesystem::exists(runFolder, error) && !error;
    });
}

#endif
