#include "host_modules.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "child_process.h"

namespace {

// usbhid's quirk HID_QUIRK_IGNORE: its probe turns the device down.
const char kIgnoreQuirk[] = "0x00000004";

}  // namespace

int modprobe(std::vector<std::string> args) {
    args.insert(args.begin(), "modprobe");
    ChildOptions options;
    options.searchPath = true;
    options.copyStdoutTo = STDOUT_FILENO;
    options.copyStderrTo = STDERR_FILENO;
    return ChildProcess::run(std::move(args), options).status;
}

// usbhid binds to every HID interface it sees, and udevd loads it by the
// device's modalias when it is not there: a device that no driver takes is one
// that usbhid was loaded to ignore.
void loadUsbhid(uint16_t vendorId, uint16_t productId, bool bindToTheDevice) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "0x%04x:0x%04x", vendorId, productId);
    std::ifstream parameter("/sys/module/usbhid/parameters/quirks");
    std::string quirks;
    bool loaded = static_cast<bool>(std::getline(parameter, quirks));
    bool ignoring = quirks.find(ids) != std::string::npos;
    if (loaded && ignoring != bindToTheDevice) {
        return;
    }
    if (loaded) {
        modprobe({"-r", "usbhid"});
    }
    if (bindToTheDevice) {
        modprobe({"usbhid"});
    } else {
        std::string quirk = std::string("quirks=") + ids + ":" + kIgnoreQuirk;
        modprobe({"usbhid", quirk});
    }
}
