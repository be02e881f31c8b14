/*
 * Builds the one-line description of the machine for the results: CPU model, usable cores, system
 * name and libusb version, gathered anew on each call from /proc, /etc and libusb. In the guest,
 * the host's description arrives through the environment and is put in front.
 */
#include "machine.h"

#include <libusb.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

unsigned usableCores() {
    cpu_set_t set;
    // Counts the cores this process may run on, so pinning it with taskset lowers the figure;
    // hardware_concurrency() stands in when the affinity cannot be read.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : std::thread::hardware_concurrency();
}

// The value of the first line of `path` that starts with `key`, after `separator`.
std::string firstValue(const char* path, const std::string& key, char separator, const char* fallback) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        size_t at = line.find(separator);
        if (line.rfind(key, 0) == 0 && at != std::string::npos) {
            std::string value = line.substr(line.find_first_not_of(' ', at + 1));
            // os-release may quote its values: "Debian" becomes Debian, while an unquoted CPU name
            // stays as it is.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return fallback;
}

}  // namespace

std::string machineDescription() {
    const libusb_version* libusb = libusb_get_version();
    return firstValue("/proc/cpuinfo", "model name", ':', "unknown CPU") + ", " + std::to_string(usableCores()) +
           " cores; " + firstValue("/etc/os-release", "PRETTY_NAME", '=', "unknown system") + "; libusb " +
           std::to_string(libusb->major) + "." + std::to_string(libusb->minor) + "." + std::to_string(libusb->micro);
}

std::string runMachineDescription() {
    const char* host = std::getenv(kHostMachineVariable);
    return host == nullptr ? machineDescription() : std::string(host) + "; in a QEMU guest: " + machineDescription();
}
