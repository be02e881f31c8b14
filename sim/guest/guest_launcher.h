// Runs a tool of ours again inside the QEMU guest of run-in-guest (the script
// beside the tool), in place of this process, so that the guest lives and
// dies with whoever started the tool (run-in-guest ties QEMU to itself).
// usbsim --kernel and usbbench --kernel both start their guest here.
#ifndef SIM_GUEST_LAUNCHER_H
#define SIM_GUEST_LAUNCHER_H

#include <string>
#include <vector>

// The exit status when the guest cannot be booted (QEMU, the kernel image or
// busybox missing: the message names the package to install). A status of
// its own (sysexits.h's EX_UNAVAILABLE), so that a caller tells it from a
// COMMAND that cannot start (127) without reading the message.
constexpr int kGuestCannotStart = 69;

struct GuestLaunch {
    std::string tool;                 // the name in messages: "usbsim"
    std::vector<std::string> args;    // the tool's arguments in the guest
    std::vector<std::string> see;     // files the guest must see where the guest hides them
    std::vector<std::string> writable;  // folders the guest writes to
    std::vector<std::string> env;     // NAME=VALUE for the tool in the guest
    // Bytes handed on to the tool in the guest (takeHandedInput() there
    // gets them), read already here; null for none.
    const std::string* input = nullptr;
    int cpus = 0;                     // the guest's CPUs; 0: run-in-guest's own count
};

// Execs run-in-guest for `launch`, with default signal dispositions and no
// signal blocked, saying so on standard error when that is a terminal, since
// the boot takes 10 to 20 s. Returns only when run-in-guest cannot be run,
// with kGuestCannotStart, the reason printed.
int runInGuest(const GuestLaunch& launch);
// run-in-guest's command line for `launch`, without its input: for a tool
// that boots the guest more than once, as a child each time.
std::vector<std::string> runInGuestCommand(const GuestLaunch& launch);

// The release of the kernel that the guest boots, as run-in-guest picks it
// from this machine's /boot; "unknown" when it finds none. Not the running
// kernel: before the boot that is this machine's.
std::string guestKernelRelease();

// `argv` without argv[0], and with the tool's own option at `at` (--kernel)
// replaced by `guestOption`, which tells the tool in the guest to serve there.
std::vector<std::string> argumentsForTheGuest(int argc, char** argv, int at, const std::string& guestOption);

#endif
