#!/usr/bin/env bash
# The usbsim scripts that the README and usbsim's manual page show as examples,
# taken from those files as they stand, run on reportmon and do what the text
# around them says: every wait is met, and the replug comes through.
#   doc_scripts_test.sh USBSIM REPORTMON README MANUAL_PAGE
set -euo pipefail
usbsim=$1
reportmon=$2
readme=$3
manual=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The README: the first code block after the line that names replug.txt.
awk '/A script, `replug.txt`:/ { found = 1; next }
     found && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$readme" > "$work/readme.txt"
# The manual page: the first .nf ... .fi block of EXAMPLES.
awk '/^\.SH EXAMPLES/ { found = 1; next }
     found && /^\.nf/ { inside = 1; next }
     inside && /^\.fi/ { exit }
     inside { print }' "$manual" > "$work/manual.txt"

for source in readme manual; do
  script="$work/$source.txt"
  grep -q '^wait ' "$script" || fail "no script with a wait found in the $source: $(cat "$script")"
  status=0
  out=$("$usbsim" --script "$script" -- "$reportmon" 2>"$work/err") || status=$?
  [ "$status" = 0 ] || fail "the $source's script ended with status $status: $(cat "$work/err")"$'\n'"$out"
  for line in 'Data read: 1 2 3 4 5 ' 'Device not connected error...' 'Data read: a b 3 4 5 ' \
    '[INFO] HIDDev event thread exit...'; do
    grep -Fqx -- "$line" <<< "$out" || fail "the $source's script did not show '$line':"$'\n'"$out"
  done
done
echo "the documents' scripts: ok"
