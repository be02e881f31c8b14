#!/bin/sh
# Makes this folder's captures: reportmon reads the device of a script
# through the kernel of a QEMU guest while usbmon records the traffic from
# before the plug, as text (debugfs) and as pcap (tcpdump). Needs tcpdump on
# this machine besides what the kernel tests need.
#
#   tests/captures/record.sh BUILD_DIR [SCRIPT [NAME]]
#
# SCRIPT is recording.txt by default, NAME the captures' base name (recorded):
#   tests/captures/record.sh build                                # recorded.*
#   tests/captures/record.sh build described.txt described        # described.*
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: record.sh BUILD_DIR [SCRIPT [NAME]]}" && pwd)
script=${2:-recording.txt}
name=${3:-recorded}
if [ "${4:-}" != --inside ]; then
    exec "$build/run-in-guest" --cache "$build/guest" --export "$here" -- \
        "$here/record.sh" "$build" "$script" "$name" --inside
fi
# In the guest, as root: vhci's buses exist already, the device is not plugged yet.
modprobe usbmon
mount -t debugfs none /sys/kernel/debug 2> /dev/null || true
cat /sys/kernel/debug/usb/usbmon/0u > "$here/$name.usbmon" &
text=$!
tcpdump -q -U -i usbmon0 -w "$here/$name.pcap" 2> /dev/null &
pcap=$!
sleep 1
"$build/usbsim" --in-kernel-guest --script "$here/$script" "$build/reportmon" > "$here/$name-reportmon.out" 2>&1
sleep 0.5
kill "$pcap" "$text"
wait "$pcap" || true
# The same packets as pcapng, the format Wireshark writes: one section, one
# interface, an enhanced packet block each.
python3 - "$here/$name.pcap" "$here/$name.pcapng" << 'PY'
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
