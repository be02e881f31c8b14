#include "guest/guest_launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child_process.h"
#include "input_file.h"
#include "proc.h"

std::vector<std::string> argumentsForTheGuest(int argc, char** argv, int at, const std::string& guestOption) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(i == at ? guestOption : argv[i]);
    }
    return args;
}

namespace {

// This tool's folder, with its '/'.
std::string selfFolder() {
    const std::string self = selfExecutable();
    return self.substr(0, self.rfind('/') + 1);
}

// run-in-guest beside the tool in the build folder, or where an installed
// usbsim keeps it.
std::string runInGuestPath() {
    const std::string beside = selfFolder() + "run-in-guest";
    return access(beside.c_str(), X_OK) == 0 ? beside : selfFolder() + USBSIM_HELPERS_FROM_BINDIR "/run-in-guest";
}

}  // namespace

std::string guestKernelRelease() {
    // run-in-guest picks it, and does so once: the guest boots what it prints.
    static const std::string release = [] {
        ChildRun run = ChildProcess::run({runInGuestPath(), "--print-kernel"});
        while (!run.out.empty() && run.out.back() == '\n') {
            run.out.pop_back();
        }
        return run.status == 0 && !run.out.empty() ? run.out : std::string("unknown");
    }();
    return release;
}

std::vector<std::string> runInGuestCommand(const GuestLaunch& launch) {
    const std::string self = selfExecutable();
    const std::string folder = selfFolder();
    std::vector<std::string> args = {runInGuestPath()};
    if (args[0] == folder + "run-in-guest") {
        // In the build folder the guest's cache stays in it too, when we may
        // write there; otherwise (someone else's build) it goes where an
        // installed usbsim keeps it, under TMPDIR, where the user may write.
        const std::string cache = folder + "guest";
        if (access(cache.c_str(), W_OK) == 0 || (errno == ENOENT && access(folder.c_str(), W_OK) == 0)) {
            args.insert(args.end(), {"--cache", cache});
        }
    }
    args.insert(args.end(), {"--missing-status", std::to_string(kGuestCannotStart)});
    if (launch.cpus > 0) {
        args.insert(args.end(), {"--cpus", std::to_string(launch.cpus)});
    }
    for (const std::string& path : launch.see) {
        args.insert(args.end(), {"--see", path});
    }
    for (const std::string& path : launch.writable) {
        args.insert(args.end(), {"--export", path});
    }
    for (const std::string& setting : launch.env) {
        args.insert(args.end(), {"--env", setting});
    }
    args.push_back("--");
    args.push_back(self);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    return args;
}

int runInGuest(const GuestLaunch& launch) {
    std::vector<std::string> args = runInGuestCommand(launch);
    if (launch.input != nullptr) {
        // run-in-guest copies its standard input into the run's folder, and
        // the tool in the guest finds the copy on this descriptor.
        const int kGuestInputFd = 3;
        std::string error;
        int fd = memoryFileOf(*launch.input, error);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
            std::fprintf(stderr, "%s: cannot hand the input on to the guest: %s\n", launch.tool.c_str(),
                         fd < 0 ? error.c_str() : std::strerror(errno));
            return kGuestCannotStart;
        }
        close(fd);
        args.insert(args.begin() + 1, {"--input", "/dev/stdin", "--env", handedInputSetting(kGuestInputFd)});
    }

    if (isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "%s: booting the guest (10 to 20 s)...\n", launch.tool.c_str());
    }
    // What this process ignores or blocks must not reach run-in-guest, QEMU
    // or the command.
    InPlaceOptions asIfNew;
    asIfNew.defaultSignals = true;
    execInPlace(args, asIfNew);
    std::fprintf(stderr, "%s: --kernel needs %s: %s\n", launch.tool.c_str(), args[0].c_str(), std::strerror(errno));
    return kGuestCannotStart;
}
