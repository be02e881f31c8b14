// The device's own descriptors as a usbmon capture holds them: its answers
// to the host's GET_DESCRIPTOR requests on endpoint 0, when the capture
// began before the device was plugged in and so holds its enumeration.
#ifndef SIM_REPLAY_RECORDED_DESCRIPTORS_H
#define SIM_REPLAY_RECORDED_DESCRIPTORS_H

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"

// One descriptor as the device answered it, whole: a device descriptor of
// USB_DT_DEVICE_SIZE bytes, a configuration of its wTotalLength, a string of
// its bLength, a report descriptor of the length the configuration's HID
// descriptor gives.
struct RecordedDescriptor {
    uint8_t descriptorType = 0;  // USB_DT_DEVICE, USB_DT_CONFIG, USB_DT_STRING or HID_DT_REPORT
    uint8_t descriptorIndex = 0;
    uint16_t languageId = 0;  // a string's, from the request's wIndex; 0 for the others
    std::vector<uint8_t> bytes;
};

struct RecordedDescriptors {
    std::vector<RecordedDescriptor> descriptors;  // in the order of their first answers
    // One line each, "NAME:LINE: ..." or "NAME: packet N: ...": a descriptor
    // that the capture lacks or holds only in part, a request the device
    // stalled, an answer that differs from the one kept.
    std::vector<std::string> notices;
};

// What `deviceEvents`, the device's events in capture order (the replay's
// selection: from each plug on, at its bus and device number), hold of its
// descriptors. Each request pairs with its completion by URB id, or with the
// first one open when the ids agree. The first whole answer of a descriptor
// counts, whatever length the host asked; bytes of two answers are never
// joined. `captureName` heads the notices.
RecordedDescriptors recordedDescriptors(const std::vector<CaptureEvent>& deviceEvents, const std::string& captureName);

// How the notices name a descriptor: "the device descriptor", "string
// descriptor 2 in language 0x0409".
std::string descriptorName(uint8_t type, uint8_t index, uint16_t languageId);

#endif
