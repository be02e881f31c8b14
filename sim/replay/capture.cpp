#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture.h"

CaptureReadResult readCapture(const std::string& path) {
    CaptureReadResult result;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        result.error = "cannot read " + path + ": " + std::strerror(EISDIR);
        return result;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf()) || file.bad()) {
        if (file && info.st_size == 0) {
            result.error = path + " is empty: not a usbmon capture";
        } else {
            result.error = "cannot read " + path + ": " + std::strerror(errno);
        }
        return result;
    }
    const std::string text = content.str();
    // pcap's magic numbers in either byte order, with micro- or nanoseconds, and pcapng's section header.
    static const char* const kMagics[] = {"\xd4\xc3\xb2\xa1", "\xa1\xb2\xc3\xd4", "\x4d\x3c\xb2\xa1",
                                          "\xa1\xb2\x3c\x4d", "\x0a\x0d\x0d\x0a"};
    for (const char* magic : kMagics) {
        if (text.compare(0, 4, magic, 4) == 0) {
            return readPcapCapture(path);
        }
    }
    return parseUsbmonText(text, path);
}
