#!/usr/bin/env bash
# Runs reportmon under valgrind's memcheck through unplug and replug on the
# virtual device: no memory error, nothing definitely lost, the whole output.
set -euo pipefail
build=$1
source=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
# --fair-sched: while the device is away reportmon's loop spins without a
# system call, and valgrind's default lock would starve the reconnect thread.
"$build/usbsim" --script "$source/tests/scripts/unplug-replug.txt" -- \
  valgrind -q --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  --show-leak-kinds=definite --suppressions="$source/tests/sanitizers/valgrind.supp" \
  "$build/reportmon" >"$out" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: valgrind or reportmon exited with $status" >&2; exit 1; }
lines=$(grep -c '^Data read: ' "$out")
[ "$lines" -eq 23 ] || { echo "FAIL: $lines report lines, expected 23" >&2; cat "$out" >&2; exit 1; }
[ "$(tail -n 1 "$out")" = "[INFO] HIDDev event thread exit..." ] || { echo "FAIL: last line" >&2; exit 1; }
grep -qx 'Device not connected error...' "$out" || { echo "FAIL: no lost-device line" >&2; exit 1; }
echo "valgrind: clean"
