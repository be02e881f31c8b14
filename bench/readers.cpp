/*
 * Describes the programs to compare as data: the command to start, the format its output is parsed
 * in, and flags for how it ends and what it is compared with. Four entries are fixed; two more are
 * appended only when the build names a path for them, so callers must not rely on the length of
 * the list.
 */
#include "readers.h"

#include "device_ids.h"

#include <cstdio>
#include <cstring>

std::vector<Reader> benchReaders() {
    std::vector<Reader> readers = {
        {"reportmon", reportmonCommand(), PrintedFormat::DataReadLines, false, false, "reportmon", true},
        {"libusb loop, printf", {PRINTF_READER}, PrintedFormat::DataReadLines, false, false, "printf"},
        {"libusb loop, std::cout as reportmon (floor)", {STREAM_READER}, PrintedFormat::DataReadLines, false, true, "floor"},
        {"null reader: the device's own rate", {NULL_READER}, PrintedFormat::InOrderCount, false, false, "null"},
    };
    if (std::strlen(USBHID_DUMP) > 0) {
        // The fourth field is true here alone: this reader ends by SIGINT itself.
        readers.push_back({"usbhid-dump",
                           {USBHID_DUMP, "-m", deviceIdsText(), "-i", "0", "-es", "-t", "0"},
                           PrintedFormat::HexDump,
                           true,
                           false,
                           "usbhid-dump",
                           true});
    }
    if (std::strlen(HIDAPI_READER) > 0) {
        readers.push_back({"hidapi hid_read loop", {HIDAPI_READER}, PrintedFormat::DataReadLines, false, false, "hidapi", true});
    }
    return readers;
}

std::vector<std::string> reportmonCommand() {
    return {REPORTMON_PATH};
}
