#!/usr/bin/env bash
# Runs reportmon under valgrind's memcheck through unplug and replug on the
# virtual device: no memory error, nothing definitely lost, the whole output.
#
#   valgrind_test.sh USBSIM REPORTMON SOURCE_DIR
#
# A failed expectation ends the run at once: a line that reportmon never
# prints as soon as it shows, a wait of the script that is not met as soon as
# usbsim says so. usbsim is then stopped here, whatever it would do on its own.
set -euo pipefail
usbsim=$1
reportmon=$2
source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/stdout
err=$work/stderr
known=$work/known-lines

# Every line reportmon can print on standard output, as extended regular expressions.
cat >"$known" <<'EOF'
Kernel Driver Active
Kernel Driver Detached!
Data read: ([0-9a-f]{1,2} ){5}
Device not connected error\.\.\.
\[INFO\] Query mode,Device disconnected, try to connect\.
\[INFO\] HIDDev event thread exit\.\.\.
EOF

fail() {
  echo "FAIL: $*" >&2
  echo "--- reportmon's standard output" >&2
  cat "$out" >&2
  echo "--- standard error (reportmon, valgrind, usbsim)" >&2
  cat "$err" >&2
  exit 1
}

# usbsim's word on the first wait of the script that was not met, if any.
unmetWait() {
  grep -m 1 'did not show within' "$err" || true
}

# The first complete line of standard output that reportmon never prints.
strayLine() {
  head -n "$(wc -l <"$out")" "$out" | grep -vxE -m 1 -f "$known" || true
}

# --fair-sched: while the device is away reportmon's loop spins without a
# system call, and valgrind's default lock would starve the reconnect thread.
"$usbsim" --script "$source/tests/scripts/unplug-replug.txt" -- \
  valgrind -q --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  --show-leak-kinds=definite --suppressions="$source/tests/sanitizers/valgrind.supp" \
  "$reportmon" >"$out" 2>"$err" &
sim=$!

# A normal run takes seconds; this bounds one that hangs for a reason none of
# the checks below names.
deadline=$((SECONDS + 180))
problem=""
while kill -0 "$sim" 2>/dev/null; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    problem="still running after 180 s"
  elif unmet=$(unmetWait) && [ -n "$unmet" ]; then
    problem="a wait of the script was not met: $unmet"
  elif stray=$(strayLine) && [ -n "$stray" ]; then
    problem="reportmon printed a line it never prints: '$stray'"
  fi
  [ -z "$problem" ] || break
  sleep 0.2
done
if [ -n "$problem" ]; then
  # usbsim passes SIGTERM on to its command.
  kill -TERM "$sim" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.2
  done
  pkill -KILL -P "$sim" 2>/dev/null || true
  kill -KILL "$sim" 2>/dev/null || true
fi
status=0
wait "$sim" || status=$?

[ -z "$problem" ] || fail "$problem"
# The whole output is in now: a line may have come after the last look.
stray=$(strayLine)
[ -z "$stray" ] || fail "reportmon printed a line it never prints: '$stray'"
unmet=$(unmetWait)
[ -z "$unmet" ] || fail "a wait of the script was not met: $unmet"
case $status in
  0) ;;
  3) fail "usbsim exited with 3: a wait of the script was not met" ;;
  99) fail "valgrind found a memory error or a definite leak (status 99)" ;;
  *) fail "usbsim exited with $status" ;;
esac
lines=$(grep -c '^Data read: ' "$out" || true)
[ "$lines" -eq 23 ] || fail "$lines report lines, expected 23"
grep -qx 'Device not connected error...' "$out" || fail "no lost-device line"
[ "$(tail -n 1 "$out")" = "[INFO] HIDDev event thread exit..." ] || fail "the exit line is not the last"
echo "valgrind: clean"
