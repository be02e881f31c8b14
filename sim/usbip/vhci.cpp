/*
 * Drives the kernel's vhci_hcd through the text files of its sysfs directory: a port's state is
 * read from "status", and a device is connected or removed by writing one line to "attach" or
 * "detach". Nothing is remembered between calls, so the caller carries the port number from
 * freePort through attach and detach to waitUntilFree.
 */
#include "vhci.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vhci {
namespace {

const char kController[] = "/sys/devices/platform/vhci_hcd.0";
// The port status vhci shows for a port with no device (VDEV_ST_NULL).
const char kPortFree[] = "004";

bool writeAttribute(const std::string& name, const std::string& text, std::string& error) {
    std::string path = std::string(kController) + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t written = write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    int writeError = errno;
    close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        error = "cannot write '" + text + "' to " + path + ": " + std::strerror(writeError);
        return false;
    }
    return true;
}

// The status of every high-speed port: "hs  0000 004 000 00000000 000000 0-0".
bool portState(int port, std::string& state, std::string& error) {
    std::ifstream status(std::string(kController) + "/status");
    if (!status) {
        error = std::string("cannot read ") + kController + "/status (is vhci-hcd loaded?)";
        return false;
    }
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string hub;
        int number = -1;
        std::string sta;
        // A line whose second field is not a number, such as a heading, fails the extraction and
        // is passed over. A negative port asks for the first free one: after "hs 0000 006", the
        // line "hs 0001 004" gives the state "1 004".
        if (fields >> hub >> number >> sta && hub == "hs" && (port < 0 || number == port)) {
            if (port < 0 && sta != kPortFree) {
                continue;
            }
            state = std::to_string(number) + " " + sta;
            return true;
        }
    }
    error = port < 0 ? "vhci_hcd has no free high-speed port" : "vhci_hcd has no port " + std::to_string(port);
    return false;
}

}  // namespace

bool available() {
    return access(kController, F_OK) == 0;
}

int freePort(std::string& error) {
    std::string state;
    if (!portState(-1, state, error)) {
        return -1;
    }
    // stoi stops at the space, so "1 004" yields port 1.
    return std::stoi(state);
}

// For port 0, descriptor 7, devid 65538 and full speed the line is "0 7 65538 2". The kernel looks
// the descriptor up in the writing process, so kernelEnd must be open here.
bool attach(int port, int kernelEnd, uint32_t devid, int speed, std::string& error) {
    return writeAttribute("attach",
                          std::to_string(port) + " " + std::to_string(kernelEnd) + " " + std::to_string(devid) + " " +
                              std::to_string(speed),
                          error);
}

bool detach(int port, std::string& error) {
    return writeAttribute("detach", std::to_string(port), error);
}

bool waitUntilFree(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string state;
        std::string error;
        // The state is read before the clock is checked, so even a zero timeout gets one look. An
        // unreadable status counts as not free yet and is tried again until the deadline.
        if (portState(port, state, error) && state.substr(state.find(' ') + 1) == kPortFree) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vhci
