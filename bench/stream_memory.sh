#!/bin/sh
# usbsim's resident memory while a stream far faster than reportmon runs into
# it (`stream 9999999 at 100000/s`), on any transport, and whether reportmon's
# lines came in order. The COMMAND usbsim starts is this script again, which
# runs reportmon and reads usbsim's /proc status (its parent's): with
# --kernel or --gadget that usbsim is the one in the guest, which serves the
# device. Prints usbsim's VmRSS every 10 s and its peak (VmHWM), and the
# count of reportmon's lines and of those that did not follow the one before.
# A measurement, not a test: the figures depend on the machine.
#
#   bench/stream_memory.sh BUILD_DIR SECONDS [--kernel | --gadget]
set -eu
if [ "${1:-}" = --in-usbsim ]; then
    reportmon=$2
    seconds=$3
    usbsim=$PPID
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkfifo "$work/lines"
    # Bytes 0 and 1 of each report of a stream count it, modulo 65536.
    perl -ne 'if (/^Data read: ([0-9a-f]+) ([0-9a-f]+) /) { my $v = hex($1) + 256 * hex($2);
                  $bad++ if $n && $v != ($last + 1) % 65536; $last = $v; $n++ }
              END { printf "reportmon: %d lines, %d out of order\n", $n, $bad }' < "$work/lines" &
    checker=$!
    "$reportmon" > "$work/lines" &
    reader=$!
    line="usbsim:"
    elapsed=0
    while [ "$elapsed" -lt "$seconds" ]; do
        sleep 10
        elapsed=$((elapsed + 10))
        line="$line ${elapsed}s $(awk '/^VmRSS/ { print $2 }' "/proc/$usbsim/status") KiB,"
    done
    echo "$line peak $(awk '/^VmHWM/ { print $2 }' "/proc/$usbsim/status") KiB"
    kill -TERM "$reader"
    wait "$reader" || true
    wait "$checker"
    exit 0
fi
build=$(cd "$1" && pwd)
seconds=$2
transport=${3:-}
script=$(mktemp)
trap 'rm -f "$script"' EXIT
printf 'plug\nstream 9999999 at 100000/s\n' > "$script"
# The guest sees this machine's files: the script and this file are there too.
"$build/usbsim" $transport --script "$script" -- /bin/sh "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" \
    --in-usbsim "$build/reportmon" "$seconds" 2> /dev/null
