#!/usr/bin/env bash
# What the manual page and the README say about a pipe: reportmon's lines wait
# in its stdout buffer there, `stdbuf -oL reportmon | ...` makes each arrive
# while reportmon still runs, and a device that sends nothing more is stopped
# with kill -TERM, which drops what is still buffered.
#   stdbuf_test.sh USBSIM REPORTMON
set -euo pipefail
usbsim=$1
reportmon=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One report, then a silent device: Ctrl-C would not end reportmon now.
printf 'plug\nreport 01 02 03 04 05\n' > "$work/one-report.txt"

# Runs COMMAND... with its stdout a pipe on the emulated device. The reader
# waits SECONDS for the first line, tells whether COMMAND still runs, sends it
# SIGTERM and counts the bytes that came after; then COMMAND's exit status.
through_a_pipe() {
  local seconds=$1
  shift
  "$usbsim" --script "$work/one-report.txt" -- bash -c '
    seconds=$1 pidfile=$2
    shift 2
    sh -c "echo \$\$ > \"\$0\" && exec \"\$@\"" "$pidfile" "$@" | {
      if IFS= read -r -t "$seconds" line; then echo "line: $line"; else echo "no line"; fi
      pid=$(cat "$pidfile")
      if kill -0 "$pid" 2>/dev/null; then echo "still running"; else echo "ended"; fi
      kill -TERM "$pid"
      echo "then: $(wc -c) bytes"
    }
    echo "status: ${PIPESTATUS[0]}"
  ' _ "$seconds" "$work/pid" "$@"
}

out=$(through_a_pipe 10 stdbuf -oL "$reportmon")
[ "$out" = $'line: Data read: 1 2 3 4 5 \nstill running\nthen: 0 bytes\nstatus: 143' ] \
  || fail "under stdbuf -oL into a pipe: $out"

out=$(through_a_pipe 2 "$reportmon")
[ "$out" = $'no line\nstill running\nthen: 0 bytes\nstatus: 143' ] \
  || fail "plainly into a pipe: $out"
echo "pipes: ok"
