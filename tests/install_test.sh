#!/usr/bin/env bash
# Installs the build into a staging folder, builds a program outside the tree
# against the installed module through pkg-config alone, and runs it, and the
# installed reportmon, against the virtual device.
set -euo pipefail
build=$1
source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --prefix /opt/reportmon >/dev/null
prefix="$stage/root/opt/reportmon"
pcdir=$(dirname "$(find "$prefix" -name usblink.pc)")

fail() { echo "FAIL: $*" >&2; exit 1; }
for file in bin/reportmon include/usblink/hiddev.h lib/udev/rules.d/70-reportmon.rules share/man/man1/reportmon.1; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
grep -q 'TAG+="uaccess"' "$prefix/lib/udev/rules.d/70-reportmon.rules" || fail "the udev rule does not use uaccess"
grep -q 'MODE=' "$prefix/lib/udev/rules.d/70-reportmon.rules" && fail "the udev rule sets a mode"

cp "$source/tests/usblink_writer.cpp" "$stage/app.cpp"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$stage/app" "$stage/app.cpp" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs usblink)

printf 'plug\n' > "$stage/plugged.txt"
out=$("$build/usbsim" --script "$stage/plugged.txt" -- "$stage/app" 0a 0b 2>"$stage/err")
[ "$out" = $'wrote 2 bytes\n[INFO] HIDDev event thread exit...' ] || fail "the program printed: $out"
[ "$(cat "$stage/err")" = "usbsim: OUT 0x01: 0a 0b" ] || fail "usbsim showed: $(cat "$stage/err")"

cat > "$stage/two-reports.txt" <<'SCRIPT'
plug
report 01 02 03 04 05
wait "Data read"
sigint
pause 200ms
report 0a
SCRIPT
out=$("$build/usbsim" --script "$stage/two-reports.txt" -- "$prefix/bin/reportmon")
[ "$out" = $'Data read: 1 2 3 4 5 \nData read: a 2 3 4 5 \n[INFO] HIDDev event thread exit...' ] \
  || fail "the installed reportmon printed: $out"
echo "staged install: ok"
