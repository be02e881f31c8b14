#!/bin/sh
# Makes this folder's captures: reportmon reads the device of recording.txt
# through the kernel of a QEMU guest while usbmon records the traffic, as text
# (debugfs) and as pcap (tcpdump). Needs tcpdump on this machine besides what
# the kernel tests need.
#
#   tests/captures/record.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: record.sh BUILD_DIR}" && pwd)
if [ "${2:-}" != --inside ]; then
    exec "$build/run-in-guest" --cache "$build/guest" --export "$here" -- "$here/record.sh" "$build" --inside
fi
# In the guest, as root: vhci's buses exist already, the device is not plugged yet.
modprobe usbmon
mount -t debugfs none /sys/kernel/debug 2> /dev/null || true
cat /sys/kernel/debug/usb/usbmon/0u > "$here/recorded.usbmon" &
text=$!
tcpdump -q -i usbmon0 -w "$here/recorded.pcap" 2> /dev/null &
pcap=$!
sleep 1
"$build/usbsim" --in-kernel-guest --script "$here/recording.txt" "$build/reportmon" > "$here/recorded-reportmon.out" 2>&1
sleep 0.5
kill "$pcap" "$text"
wait "$pcap" || true
# The same packets as pcapng, the format Wireshark writes: one section, one
# interface, an enhanced packet block each.
python3 - "$here/recorded.pcap" "$here/recorded.pcapng" << 'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
_, _, _, _, _, snaplen, linktype = struct.unpack_from('<IHHiIII', data, 0)
def block(kind, body):
    body += b'\0' * (-len(body) % 4)
    return struct.pack('<II', kind, len(body) + 12) + body + struct.pack('<I', len(body) + 12)
out = block(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1))
out += block(1, struct.pack('<HHI', linktype, 0, snaplen))
at = 24
while at < len(data):
    sec, usec, caplen, length = struct.unpack_from('<IIII', data, at)
    stamp = sec * 1000000 + usec
    out += block(6, struct.pack('<IIIII', 0, stamp >> 32, stamp & 0xffffffff, caplen, length) + data[at + 16:at + 16 + caplen])
    at += 16 + caplen
open(sys.argv[2], 'wb').write(out)
PY
