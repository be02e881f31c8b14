#!/bin/sh
# usbsim's resident memory over a long run, for each of three COMMANDs that
# never stop: reportmon reading a stream (a line a report), `yes` (as much
# output as a pipe takes, with a wait looking at it) and a program that writes
# 60,000 bytes to OUT 0x01 over and over. Prints usbsim's VmRSS every INTERVAL
# seconds and its peak (VmHWM) before the SIGTERM that ends the run, and
# whether anything was left in $TMPDIR. A measurement, not a test: the
# figures depend on the machine.
#
#   bench/usbsim_memory.sh BUILD_DIR SECONDS [INTERVAL] [CASE...]
#
# CASE is reportmon, yes or writer (default: all three, one after another).
set -eu
build=$(cd "$1" && pwd)
seconds=$2
interval=${3:-60}
shift $(($# < 3 ? $# : 3))
[ $# -gt 0 ] || set -- reportmon yes writer
work=$(mktemp -d)
pid=
# A Ctrl-C or SIGTERM ends the usbsim under way (which ends its COMMAND) and
# removes the folder.
trap 'rm -rf "$work"' EXIT
trap '[ -z "$pid" ] || kill -TERM "$pid" 2> /dev/null; exit 130' INT
trap '[ -z "$pid" ] || kill -TERM "$pid" 2> /dev/null; exit 143' TERM
mkdir "$work/tmp"
printf 'plug\nstream 9999999 at 1000/s\n' > "$work/stream.txt"
printf 'plug\nwait "never printed" 86400s\n' > "$work/wait.txt"
printf 'plug\npause 86400s\n' > "$work/pause.txt"
writer=$build/tests/usblink_writer

for case in "$@"; do
    case $case in
    reportmon) set -- "$work/stream.txt" "$build/reportmon" ;;
    yes) set -- "$work/wait.txt" /usr/bin/yes "a line of a COMMAND that prints without end" ;;
    writer) set -- "$work/pause.txt" "$writer" -n 0 -s 60000 ;;
    *) echo "usbsim_memory.sh: unknown case '$case'" >&2; exit 2 ;;
    esac
    TMPDIR=$work/tmp "$build/usbsim" --script "$@" > /dev/null 2>&1 &
    pid=$!
    line="$case:"
    elapsed=0
    while [ "$elapsed" -lt "$seconds" ]; do
        sleep "$interval"
        elapsed=$((elapsed + interval))
        rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
        line="$line ${elapsed}s ${rss} KiB,"
    done
    peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    echo "$line peak ${peak} KiB; exit status $status; left in TMPDIR: $(find "$work/tmp" -mindepth 1 -maxdepth 1 -printf "%f ")"
done
