/*
 * Turns the packets of a pcap or pcapng capture held in memory into events through libpcap, in
 * file order and numbered from 1. The link type, checked once, settles how long the usbmon header
 * is; each packet then has its length and time checked before its fields and data are copied out.
 * The first bad packet or read error ends the reading and drops the events so far, so a result
 * holds either events or an error.
 */
#include <pcap/pcap.h>
#include <pcap/usb.h>
#include <linux/usb/ch9.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture.h"

namespace {

struct PcapCloser {
    void operator()(pcap_t* pcap) const { pcap_close(pcap); }
};

// Control is 2 in usbmon's numbering; it shares the default with numbers outside the four types.
CaptureEvent::Transfer transferOf(uint8_t type) {
    switch (type) {
    case 0: return CaptureEvent::Transfer::Isochronous;
    case 1: return CaptureEvent::Transfer::Interrupt;
    case 3: return CaptureEvent::Transfer::Bulk;
    default: return CaptureEvent::Transfer::Control;
    }
}

}  // namespace

CaptureReadResult readPcapCapture(const std::string& content, const std::string& name) {
    CaptureReadResult result;
    char reason[PCAP_ERRBUF_SIZE] = "";
    // libpcap reads the bytes already in memory: the file they came from may
    // have been a pipe, which holds them no more.
    FILE* file = fmemopen(const_cast<char*>(content.data()), content.size(), "rb");
    if (file == nullptr) {
        result.error = name + ": " + std::strerror(errno);
        return result;
    }
    // Once open, libpcap owns the file and pcap_close() closes it.
    std::unique_ptr<pcap_t, PcapCloser> pcap(pcap_fopen_offline(file, reason));
    // When opening fails libpcap has not taken the file over, so it is closed here.
    if (!pcap) {
        std::fclose(file);
        result.error = name + ": " + reason;
        return result;
    }
    // libpcap puts the header's fields in this machine's byte order; the
    // older link type has the first 48 bytes of the same layout.
    const int link = pcap_datalink(pcap.get());
    if (link != DLT_USB_LINUX_MMAPPED && link != DLT_USB_LINUX) {
        const char* linkName = pcap_datalink_val_to_name(link);
        result.error = name + ": a capture of " + (linkName ? linkName : "link type " + std::to_string(link)) +
                       ", not of Linux USB (usbmon)";
        return result;
    }
    const bool pcapng = content.compare(0, 4, kPcapngMagic, 4) == 0;
    // 64 bytes for the newer layout, 48 for the older.
    const size_t headerSize = link == DLT_USB_LINUX_MMAPPED ? sizeof(pcap_usb_header_mmapped) : sizeof(pcap_usb_header);
    pcap_pkthdr* header;
    const u_char* bytes;
    int got;
    // `bytes` and `header` hold good only until the next call, so whatever an event keeps is
    // copied. `got` outlives the loop to tell the end of the file from a read error.
    for (int32_t number = 1; (got = pcap_next_ex(pcap.get(), &header, &bytes)) == 1; ++number) {
        // Zeroed, so that the fields past a 48-byte header, such as ndesc, read as 0.
        pcap_usb_header_mmapped usb{};
        // caplen counts the bytes really present. This check also covers the copy of the setup
        // bytes at offsets 40 to 47.
        if (header->caplen < headerSize) {
            result.error = name + ": packet " + std::to_string(number) + " is shorter than a usbmon header";
            result.events.clear();
            return result;
        }
        std::memcpy(&usb, bytes, headerSize);
        // Both formats count unsigned seconds: pcap's 32 bits, which libpcap
        // hands on as signed ones, and pcapng's 64 bits, which come past 2^63
        // as a negative time_t.
        const uint64_t secs = pcapng ? static_cast<uint64_t>(header->ts.tv_sec)
                                     : static_cast<uint32_t>(header->ts.tv_sec);
        const uint32_t micros = static_cast<uint32_t>(header->ts.tv_usec);
        // The unsigned types let one comparison catch both ends: a negative number of microseconds
        // becomes a huge one. A pcap time of 0xffffffff, handed on as -1, is 4294967295 again
        // after its cast and passes.
        if (secs > static_cast<uint64_t>(kMaxPcapSeconds) || micros >= 1000000) {
            result.error = name + ": packet " + std::to_string(number) + "'s time, " + std::to_string(secs) +
                           " s and " + std::to_string(micros) +
                           " microseconds, is out of range: usbsim takes times from 0 to " +
                           std::to_string(kMaxPcapSeconds) + " s after 1970 (the year 2106)";
            result.events.clear();
            return result;
        }
        CaptureEvent event;
        event.packet = number;
        // Cannot overflow: the largest time let through is about 4.3e15 microseconds, and 64 bits
        // hold about 9.2e18.
        event.micros = static_cast<int64_t>(secs) * 1000000 + micros;
        event.type = static_cast<char>(usb.event_type);
        event.transfer = transferOf(usb.transfer_type);
        // The top bit is the direction, the low four the number: 0x81 is endpoint 1, in.
        event.in = (usb.endpoint_number & USB_ENDPOINT_DIR_MASK) == USB_DIR_IN;
        event.endpoint = usb.endpoint_number & USB_ENDPOINT_NUMBER_MASK;
        event.bus = usb.bus_id;
        event.device = usb.device_address;
        event.status = usb.status;
        event.urbId = usb.id;
        // Capped, as a length above INT32_MAX would turn negative.
        event.length = static_cast<int32_t>(std::min<uint32_t>(usb.urb_len, INT32_MAX));
        // A flag of 0 means that the setup bytes are there. They are copied below in any case, so
        // `setup` means something only when hasSetup is true.
        event.hasSetup = usb.setup_flag == 0 && event.type == 'S';
        std::memcpy(event.setup, bytes + 40, sizeof event.setup);
        size_t dataAt = headerSize;
        if (link == DLT_USB_LINUX_MMAPPED && event.transfer == CaptureEvent::Transfer::Isochronous) {
            // The frame descriptors, 16 bytes each, lie between header and data: with 8 of them
            // the data begin at 64 + 128 = 192.
            dataAt += static_cast<size_t>(usb.ndesc) * sizeof(usb_isodesc);
        }
        // Here too a flag of 0 means present. The length check leaves `data` empty when the
        // capture was cut before or within the descriptors.
        if (usb.data_flag == 0 && header->caplen > dataAt) {
            event.data.assign(bytes + dataAt, bytes + header->caplen);
        }
        result.events.push_back(std::move(event));
    }
    if (got == PCAP_ERROR) {
        result.error = name + ": " + pcap_geterr(pcap.get());
        result.events.clear();
    } else if (result.events.empty()) {
        result.error = name + " holds no packets";
    }
    return result;
}
