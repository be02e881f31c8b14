// A usbmon capture read into events, whatever its file format: usbmon's text
// (from /sys/kernel/debug/usb/usbmon/<bus>u) or pcap/pcapng (tcpdump,
// Wireshark). The formats are those of the kernel's Documentation/usb/usbmon
// and of libpcap's pcap/usb.h.
#ifndef SIM_REPLAY_CAPTURE_H
#define SIM_REPLAY_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One usbmon event: a submission (S), a completion (C) or a submission error (E).
// The fields are ordered so that none pads: a long capture holds many.
struct CaptureEvent {
    enum class Transfer : uint8_t { Isochronous, Interrupt, Control, Bulk };
    int64_t micros = 0;  // on the capture's clock
    // The URB's id, the same in its submission and its completion (the
    // kernel's address of it, which a later URB may have once it is done).
    uint64_t urbId = 0;
    int bus = 0;  // 0 when the capture does not say (usbmon's old '1t' text)
    int device = 0;
    int endpoint = 0;  // the number, without the direction bit
    int status = 0;    // the URB's: 0 or a negative errno
    // The transfer's length as the event states it: what a submission asks,
    // what a completion moved. `data` holds less when the capture cut it.
    int32_t length = 0;
    char type = 'S';
    Transfer transfer = Transfer::Control;
    bool in = false;
    bool hasSetup = false;
    uint8_t setup[8] = {};
    std::vector<uint8_t> data;  // what the capture holds of it (usbmon's text keeps 32 bytes at most)
    // Where it is in the capture, from 1: its line in usbmon's text, or its
    // packet in a pcap or pcapng file (the other one 0).
    int32_t line = 0;
    int32_t packet = 0;
};

// The most of an event's data that usbmon's text shows.
constexpr size_t kTextMaxDataBytes = 32;

// The times each format may hold. usbmon's text clock counts the
// microseconds of the seconds modulo 4096, to fit 32 bits; pcap's own field
// holds 32 bits of seconds, and a pcapng time past them could count past
// what microseconds in 64 bits can hold.
constexpr int64_t kTextClockWrapMicros = 4096LL * 1000 * 1000;
constexpr int64_t kMaxPcapSeconds = 0xffffffffLL;

// The first bytes of a pcapng file, its section header's type.
constexpr char kPcapngMagic[] = "\x0a\x0d\x0d\x0a";

struct CaptureReadResult {
    std::vector<CaptureEvent> events;
    std::string error;  // empty when the capture was read
};

// The most a capture may hold: a long recording, kept in memory whole.
constexpr size_t kMaxCaptureBytes = 64 << 20;

// Reads a capture's bytes, `name` heading the errors; a pcap or pcapng file
// by its first bytes, usbmon's text otherwise.
CaptureReadResult readCapture(const std::string& bytes, const std::string& name);

// Where an event lies, as messages name it: "NAME:LINE" in usbmon's text,
// "NAME: packet N" in a pcap or pcapng file.
std::string capturePlace(const CaptureEvent& event, const std::string& name);
std::string capturePlace(int32_t line, int32_t packet, const std::string& name);

// usbmon's text: `name` heads the errors, "NAME:LINE: what was expected".
CaptureReadResult parseUsbmonText(const std::string& text, const std::string& name);

// The bytes of a pcap or pcapng file of Linux USB packets, through libpcap.
CaptureReadResult readPcapCapture(const std::string& bytes, const std::string& name);

#endif
