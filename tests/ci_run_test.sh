#!/usr/bin/env bash
# .ci/run on a tree whose build fails: CI must stop there, with the build's
# own error last, not go on to checks that then fail for another reason.
# apt-get, cmake and ctest are stand-ins; the build fails.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/.ci" "$work/bin"
cp "$source_dir/.ci/run" "$work/tree/.ci/run"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/apt-get"
printf '#!/bin/sh\ncase " $* " in *" --build "*) echo "stand-in: the build failed" >&2; exit 1 ;; esac\nexit 0\n' > "$work/bin/cmake"
printf '#!/bin/sh\necho "stand-in ctest ran"\nexit 0\n' > "$work/bin/ctest"
chmod +x "$work/bin/"*
set +e
output=$(PATH="$work/bin:$PATH" bash "$work/tree/.ci/run" 2>&1)
status=$?
set -e
fail() { printf 'FAIL: %s\n--- output of .ci/run:\n%s\n' "$1" "$output"; exit 1; }
[ "$status" -ne 0 ] || fail "a failed build ended CI with status 0"
[ "$(printf '%s\n' "$output" | tail -n 1)" = "stand-in: the build failed" ] || fail "CI went on after the failed build"
echo "ok: CI stopped at the failed build with status $status"
