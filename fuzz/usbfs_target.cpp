// The emulator's usbfs on the requests a buggy program could make, handed to
// it directly as umockdev's thread hands them over (no socket, no preload: a
// pointer in a request is this process's). The input is a list of requests
// on one open device, a byte naming each and the bytes after it its
// arguments; the program's memory is an arena of this target, so that a bad
// length reads and writes only memory the program has.
//
// What must hold, as the kernel's usbfs has it: every request returns; an
// unknown request fails with ENOTTY; a reap with nothing done fails with
// EAGAIN and otherwise gives a URB submitted and not yet reaped, once, with
// no more data than its buffer holds; a discard of a URB that is not in
// flight fails with EINVAL; a submit the kernel refuses (a type usbfs does not
// know, a negative length, a missing buffer, a control transfer shorter than
// its setup says, an endpoint the device does not have) fails with its error
// and never completes; a claim of an interface the device does not have
// fails, and so does a clear of a halt on an endpoint it does not have.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "device_model.h"
#include "fuzz_targets.h"
#include "own_memory.h"
#include "usbfs_host.h"

namespace {

constexpr int kSlots = 8;
constexpr size_t kBufferSpace = 1 << 17;  // covers every 16-bit length from every offset we pick
struct Arena {
    usbdevfs_urb urbs[kSlots];
    void* reaped;
    uint8_t scratch[256];
    uint8_t buffers[kBufferSpace];
};

// Reads the input a byte at a time; zeros once it has run out.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() {
        const uint8_t low = byte();  // in their own statements: the order of operands is unspecified
        return static_cast<uint16_t>(low | byte() << 8);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The device and its host, plugged once for the whole run; each input is a
// client of its own, a new open of the device, closed at its end.
struct Plugged {
    Plugged() {
        model.plug();
        host.plug(false);
    }
    DeviceModel model;
    UsbfsHost host{model};
};

Plugged& plugged() {
    static Plugged instance;
    return instance;
}

UsbfsHost::ClientId client = 0;

// One ioctl of the client's, `arg` its third argument: 0 or a negative errno.
int call(unsigned long request, void* arg) {
    OwnMemory argument(&arg, sizeof arg);
    UsbfsHost::Reply reply = plugged().host.answer(client, true, request, argument);
    fuzzCheck(!reply.later && !reply.clientGone, "every request is answered");
    return reply.result;
}

void expect(bool holds, const char* what) {
    fuzzCheck(holds, what);
}

bool isKnown(unsigned long request) {
    switch (request) {
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_DISCARDURB:
    case USBDEVFS_GET_CAPABILITIES:
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SUBMITURB:
    case USBDEVFS_CLEAR_HALT:
        return true;
    default:
        return false;
    }
}

// The error the kernel gives a submit before it takes the URB, or 0, in the
// order usbfs checks: the length and buffer, the endpoint, then what the
// endpoint can carry. The device has endpoint 0 and the interrupt endpoints
// 0x81 and 0x01.
int refusal(const usbdevfs_urb& urb) {
    if (urb.buffer_length < 0 || (urb.buffer_length > 0 && urb.buffer == nullptr)) {
        return -EINVAL;
    }
    const bool endpointZero = (urb.endpoint & 0x7f) == 0;
    const bool control = urb.type == USBDEVFS_URB_TYPE_CONTROL;
    if (!(control && endpointZero) && urb.endpoint != 0x81 && urb.endpoint != 0x01) {
        return -ENOENT;
    }
    if (urb.type == USBDEVFS_URB_TYPE_BULK || urb.type == USBDEVFS_URB_TYPE_INTERRUPT) {
        return 0;  // on an interrupt endpoint a bulk URB goes as an interrupt one
    }
    if (!control || !endpointZero || urb.buffer_length < 8) {
        return -EINVAL;  // also an isochronous URB, or a type usbfs does not know
    }
    const auto* setup = static_cast<const uint8_t*>(urb.buffer);
    return urb.buffer_length < 8 + (setup[6] | setup[7] << 8) ? -EINVAL : 0;
}

}  // namespace

void fuzzUsbfs(const uint8_t* data, size_t size) {
    Plugged& sim = plugged();
    static auto arena = std::make_unique<Arena>();
    *arena = Arena{};
    Input input(data, size);
    // Reports queued for the reads, if the first byte says so; dropped at the end.
    for (int i = input.byte() & 3; i > 0; --i) {
        sim.model.sendReport(DeviceModel::Bytes(static_cast<size_t>(i) * 20, 0x5a));
    }

    ++client;
    std::array<int, kSlots> inFlight{};  // submitted and not yet reaped
    std::array<int, kSlots> room{};      // the data the URB's buffer holds
    // A URB submitted again while in flight, which a buggy program may do:
    // which submit a reap then answers cannot be told.
    std::array<bool, kSlots> reused{};
    for (int requests = 0; input.more() && requests < 64; ++requests) {
        const uint8_t what = input.byte();
        switch (what % 8) {
        case 0: {  // SUBMITURB
            const int slot = input.byte() % kSlots;
            usbdevfs_urb& urb = arena->urbs[slot];
            urb = usbdevfs_urb{};
            urb.type = input.byte() % 5;  // ISO 0, INTERRUPT 1, CONTROL 2, BULK 3, and one usbfs does not know
            urb.endpoint = input.byte();
            const uint8_t shape = input.byte();
            urb.buffer_length = (shape & 1) != 0 ? -static_cast<int>(input.byte()) : input.word();
            const size_t offset = static_cast<size_t>(input.byte()) * 64;
            urb.buffer = (shape & 2) != 0 ? nullptr : arena->buffers + offset;
            if (urb.buffer != nullptr) {
                for (int i = 0; i < 8; ++i) {
                    arena->buffers[offset + i] = input.byte();  // a control transfer's setup
                }
            }
            const int expected = refusal(urb);
            const int result = call(USBDEVFS_SUBMITURB, &urb);
            if (expected != 0) {
                if (result != expected) {
                    std::fprintf(stderr, "fuzz: a submit of type %d to endpoint 0x%02x, %d bytes: %d where usbfs gives %d\n",
                                 urb.type, urb.endpoint, urb.buffer_length, result, expected);
                }
                expect(result == expected, "a submit the kernel refuses fails with the kernel's error");
            } else if (result == 0) {
                reused[slot] = inFlight[slot] > 0;
                ++inFlight[slot];
                room[slot] = urb.type == USBDEVFS_URB_TYPE_CONTROL ? urb.buffer_length - 8 : urb.buffer_length;
            }
            break;
        }
        case 1: {  // REAPURBNDELAY
            arena->reaped = nullptr;
            const int result = call(USBDEVFS_REAPURBNDELAY, &arena->reaped);
            int total = 0;
            for (int n : inFlight) {
                total += n;
            }
            if (result != 0) {
                expect(result == -EAGAIN, "a reap with nothing done fails with EAGAIN");
                break;
            }
            auto* urb = static_cast<usbdevfs_urb*>(arena->reaped);
            const int slot = static_cast<int>(urb - arena->urbs);
            expect(total > 0 && slot >= 0 && slot < kSlots && inFlight[slot] > 0,
                      "a reap gives a URB submitted and not yet reaped");
            --inFlight[slot];
            expect(reused[slot] || (urb->actual_length >= 0 && urb->actual_length <= room[slot]),
                      "a reaped URB holds no more than its buffer");
            reused[slot] = reused[slot] && inFlight[slot] > 0;
            break;
        }
        case 2: {  // DISCARDURB, of one of ours or of an address never submitted
            const int slot = input.byte() % (kSlots + 1);
            void* target = slot < kSlots ? static_cast<void*>(&arena->urbs[slot]) : arena->scratch;
            const int result = call(USBDEVFS_DISCARDURB, target);
            if (slot == kSlots || inFlight[slot] == 0) {
                expect(result == -EINVAL, "a discard of a URB not in flight fails with EINVAL");
            }
            break;
        }
        case 3:
        case 4: {  // CLAIMINTERFACE, RELEASEINTERFACE
            unsigned int interface = input.byte() % 4;
            const int result =
                call(what % 8 == 3 ? USBDEVFS_CLAIMINTERFACE : USBDEVFS_RELEASEINTERFACE, &interface);
            expect(interface == 0 || result != 0, "an interface the device does not have cannot be claimed");
            break;
        }
        case 5: {  // GETDRIVER, or the disconnect of a kernel driver
            usbdevfs_getdriver query{};
            query.interface = input.byte() % 4;
            usbdevfs_ioctl command{};
            command.ifno = static_cast<int8_t>(input.byte());
            command.ioctl_code = (input.byte() & 1) != 0 ? static_cast<int>(USBDEVFS_DISCONNECT) : 0x1234;
            if ((what & 8) != 0) {
                call(USBDEVFS_GETDRIVER, &query);
            } else {
                call(USBDEVFS_IOCTL, &command);
            }
            break;
        }
        case 6: {  // GET_CAPABILITIES, or CLEAR_HALT of any endpoint
            if ((what & 8) != 0) {
                unsigned int endpoint = input.byte();
                const int result = call(USBDEVFS_CLEAR_HALT, &endpoint);
                if (endpoint != 0x81 && endpoint != 0x01) {
                    expect(result == ((endpoint & ~0x8fu) != 0 ? -EINVAL : -ENOENT),
                              "a clear of a halt on an endpoint the device does not have fails");
                }
                break;
            }
            uint32_t capabilities = 0;
            expect(call(USBDEVFS_GET_CAPABILITIES, &capabilities) == 0, "the capabilities come");
            break;
        }
        default: {  // any request number in usbfs's range ('U'), its argument a zeroed block
            // The kernel takes the number as 32 bits (and so does umockdev): built
            // as an int, a read request's number would widen with its upper bits set.
            const unsigned int direction = input.byte() % 4u;
            const unsigned int number = input.byte();
            const unsigned int size = input.byte() % 64u;
            const unsigned int request = _IOC(direction, 'U', number, size);
            std::memset(arena->scratch, 0, sizeof arena->scratch);
            if (isKnown(request)) {
                break;  // each has a case of its own, which keeps account of the URBs
            }
            expect(call(request, arena->scratch) == -ENOTTY, "an unknown request fails with ENOTTY");
            break;
        }
        }
    }
    sim.host.clientGone(client);
    sim.model.dropReports();
}
