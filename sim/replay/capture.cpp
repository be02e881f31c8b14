/*
 * Chooses the reader for a capture by its first four bytes, and words an event's place for
 * messages.
 */
#include "capture.h"

CaptureReadResult readCapture(const std::string& bytes, const std::string& name) {
    if (bytes.empty()) {
        return {{}, name + " is empty: not a usbmon capture"};
    }
    // pcap's magic numbers in either byte order, with micro- or nanoseconds, and pcapng's section header.
    static const char* const kMagics[] = {"\xd4\xc3\xb2\xa1", "\xa1\xb2\xc3\xd4", "\x4d\x3c\xb2\xa1",
                                          "\xa1\xb2\x3c\x4d", kPcapngMagic};
    for (const char* magic : kMagics) {
        // A capture of fewer than four bytes matches none of these and goes to the text parser.
        if (bytes.compare(0, 4, magic, 4) == 0) {
            return readPcapCapture(bytes, name);
        }
    }
    return parseUsbmonText(bytes, name);
}

std::string capturePlace(int32_t line, int32_t packet, const std::string& name) {
    // Events from packets leave `line` at 0, so a positive one means text: "NAME:12" against
    // "NAME: packet 3".
    return name + (line > 0 ? ":" + std::to_string(line) : ": packet " + std::to_string(packet));
}

std::string capturePlace(const CaptureEvent& event, const std::string& name) {
    return capturePlace(event.line, event.packet, name);
}
