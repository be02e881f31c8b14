#!/usr/bin/env bash
# Installs the build into a staging folder and checks what landed there; builds
# a program outside the tree against the installed module, once through
# pkg-config alone and once through find_package(usblink), and runs both, and
# the installed reportmon, on the installed usbsim. Then installs a build of
# its own for real and uninstalls it: exactly what those installs put there goes.
#   install_test.sh BUILD_DIR USBSIM SOURCE_DIR USBSIM_INSTALLED
# USBSIM is the build's usbsim; with USBSIM_INSTALLED ON the installed one is
# checked and runs the programs instead.
set -euo pipefail
build=$1
usbsim=$2
source=$3
usbsim_installed=$4
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
record="$build/installed_files.txt"
record_before=$(cat "$record" 2>/dev/null || echo "no record")

DESTDIR="$stage/root" cmake --install "$build" --prefix /opt/reportmon >/dev/null
prefix="$stage/root/opt/reportmon"
[ "$(cat "$record" 2>/dev/null || echo "no record")" = "$record_before" ] \
  || fail "a staged install changed the build's install record $record"

pc=$(find "$prefix" -name usblink.pc)
[ -n "$pc" ] || fail "usblink.pc is not installed"
libdir=$(dirname "$(dirname "$pc")")
for file in bin/reportmon include/usblink/hiddev.h lib/udev/rules.d/70-reportmon.rules share/man/man1/reportmon.1.gz \
  "${libdir#"$prefix"/}/usblink/usblink.o" "${libdir#"$prefix"/}/cmake/usblink/usblinkConfig.cmake" \
  "${libdir#"$prefix"/}/cmake/usblink/usblinkConfigVersion.cmake"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -e "$prefix/share/doc" ] && fail "a plain install carries the Debian packages' documents"
if [ "$usbsim_installed" = ON ]; then
  for file in bin/usbsim lib/usbsim/run-in-guest share/man/man1/usbsim.1.gz; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
  done
  [ -x "$prefix/lib/usbsim/run-in-guest" ] || fail "run-in-guest is not executable"
  # Only the packages, built for /usr, have reportmon from a package of that name.
  if gzip -dc "$prefix/share/man/man1/usbsim.1.gz" | grep -q '^from the package reportmon'; then
    grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" || fail "usbsim(1) of a build not for /usr names the package reportmon"
  fi
  # From here on the installed usbsim runs every program.
  usbsim="$prefix/bin/usbsim"
fi

# The ids the programs were built with.
ids_header="$build/generated/device_ids.h"
vendor=$(sed -n 's/^constexpr uint16_t kDeviceVendorId = 0x\([0-9a-f]\{4\}\);$/\1/p' "$ids_header")
product=$(sed -n 's/^constexpr uint16_t kDeviceProductId = 0x\([0-9a-f]\{4\}\);$/\1/p' "$ids_header")
[ -n "$vendor" ] && [ -n "$product" ] || fail "no ids in $ids_header"
rule="$prefix/lib/udev/rules.d/70-reportmon.rules"
grep -q "ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", TAG+=\"uaccess\"" "$rule" \
  || fail "the udev rule does not give the seat's user $vendor:$product: $(grep -v '^#' "$rule")"
grep -q 'MODE=' "$rule" && fail "the udev rule sets a mode"
manual="$stage/reportmon.1"
gzip -dc "$prefix/share/man/man1/reportmon.1.gz" > "$manual" || fail "the manual page is not gzip"
grep -q '^\.SH FILES' "$manual" || fail "the manual page has no FILES section"
# The build's configured prefix, not the --prefix given to this install.
grep -q '^\.I /.*/lib/udev/rules.d/70-reportmon.rules$' "$manual" || fail "the manual page does not name the udev rule"
# A rule where udev reads none (the default prefix /usr/local) comes with the warning.
case $(grep '^\.I /.*/70-reportmon.rules$' "$manual") in
".I /usr/lib/udev/"* | ".I /lib/udev/"* | ".I /etc/udev/"*) ;;
*) grep -q '^udev reads no rules from this folder' "$manual" || fail "the manual page names a rules folder udev does not read, without a word" ;;
esac
for file in "$rule" "$manual" "$pc" "$libdir/cmake/usblink/usblinkConfig.cmake"; do
  # CMake's own banner in the package file names the placeholder it expanded.
  grep -v 'Expanded from @PACKAGE_INIT@' "$file" | grep -q '@[A-Z_][A-Z_]*@' && fail "placeholders left in $file"
done

printf 'plug\n' > "$stage/plugged.txt"
run_writer() {
  local program=$1 how=$2 out
  out=$("$usbsim" --script "$stage/plugged.txt" -- "$program" 0a 0b 2>"$stage/err")
  [ "$out" = $'wrote 2 bytes\n[INFO] HIDDev event thread exit...' ] || fail "the program built $how printed: $out"
  [ "$(cat "$stage/err")" = "usbsim: OUT 0x01: 0a 0b" ] || fail "with the program built $how, usbsim showed: $(cat "$stage/err")"
}

mkdir "$stage/app"
cp "$source/tests/usblink_writer.cpp" "$stage/app/app.cpp"
# The program's own copy of the ids, found beside it.
cp "$ids_header" "$stage/app/"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$stage/app/app" "$stage/app/app.cpp" $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs usblink)
run_writer "$stage/app/app" "through pkg-config"
# From a prefix whose path holds a space (the files are found relative to the
# .pc): pkg-config escapes it with a backslash, which the shell's eval takes.
spaced="$stage/a prefix"
cp -a "$prefix" "$spaced"
spaced_pc=$(find "$spaced" -name usblink.pc)
flags=$(PKG_CONFIG_PATH="$(dirname "$spaced_pc")" pkg-config --cflags --libs usblink)
eval "g++ -std=c++17 -o \"\$stage/app/spaced\" \"\$stage/app/app.cpp\" $flags" 2>"$stage/spaced.log" \
  || fail "no build through pkg-config from a prefix with a space: $flags: $(cat "$stage/spaced.log")"
run_writer "$stage/app/spaced" "through pkg-config from a prefix with a space"

cat > "$stage/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(app CXX)
find_package(usblink 1.0 REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE usblink::usblink)
CMAKE
cmake -S "$stage/app" -B "$stage/app/build" -DCMAKE_PREFIX_PATH="$prefix" >"$stage/cmake.log" 2>&1 \
  || fail "find_package(usblink) failed: $(cat "$stage/cmake.log")"
cmake --build "$stage/app/build" >"$stage/cmake.log" 2>&1 || fail "the CMake program did not build: $(cat "$stage/cmake.log")"
run_writer "$stage/app/build/app" "with find_package"

cat > "$stage/two-reports.txt" <<'SCRIPT'
plug
report 01 02 03 04 05
wait "Data read"
sigint
pause 200ms
report 0a
SCRIPT
if [ "$usbsim_installed" = ON ]; then
  # Installed, usbsim's default COMMAND is the reportmon installed beside it.
  out=$("$usbsim" --script "$stage/two-reports.txt")
else
  out=$("$usbsim" --script "$stage/two-reports.txt" -- "$prefix/bin/reportmon")
fi
[ "$out" = $'Data read: 1 2 3 4 5 \nData read: a 2 3 4 5 \n[INFO] HIDDev event thread exit...' ] \
  || fail "the installed reportmon printed: $out"

# Uninstall, on a build of its own: the build under test keeps the user's record.
own="$stage/own-build"
cmake -S "$source" -B "$own" -DBUILD_TESTING=OFF -DBUILD_USBSIM=OFF -DCMAKE_INSTALL_PREFIX="$stage/prefix" >"$stage/own.log" 2>&1 \
  && cmake --build "$own" -j2 >>"$stage/own.log" 2>&1 || fail "a build of its own failed: $(cat "$stage/own.log")"
mkdir -p "$stage/prefix/bin" "$stage/prefix/share/man"
echo "not installed by cmake" > "$stage/prefix/bin/mine"
files_under() { find "$@" \( -type f -o -type l \) | sort; }
cmake --install "$own" >/dev/null
cmake --install "$own" --prefix "$stage/dev-prefix" --component dev >/dev/null
installed=$(files_under "$stage/prefix" "$stage/dev-prefix" | grep -Fvx "$stage/prefix/bin/mine")
[ "$(cat "$own/installed_files.txt")" = "$installed" ] \
  || fail "the install record is not what the installs put there: $(diff <(echo "$installed") "$own/installed_files.txt")"
# A staged install afterwards (cpack's are staged too) leaves CMake's own
# manifest listing only its files; the uninstall must not go by it.
recorded=$(cat "$own/installed_files.txt")
DESTDIR="$stage/staged" cmake --install "$own" --prefix "$stage/staged-prefix" >/dev/null
[ "$(cat "$own/installed_files.txt")" = "$recorded" ] || fail "a staged install added to the install record"
staged=$(files_under "$stage/staged")
# A file of someone else's in a folder that the install created.
echo "installed by someone else" > "$stage/prefix/include/other.h"
cmake --build "$own" --target uninstall >"$stage/uninstall.log" 2>&1 || fail "uninstall failed: $(cat "$stage/uninstall.log")"
left=$(files_under "$stage/prefix")
[ "$left" = "$stage/prefix/bin/mine"$'\n'"$stage/prefix/include/other.h" ] || fail "after uninstall these are left: $left"
# Of the folders, those that existed before (empty or not) stay, and so does one
# the install created that holds another file now; the rest that it created go.
[ ! -e "$stage/dev-prefix" ] || fail "uninstall left the prefix it created: $(find "$stage/dev-prefix")"
folders_left=$(find "$stage/prefix" -type d | sort)
[ "$folders_left" = "$(printf '%s\n' "$stage/prefix" bin include share share/man | sed "2,\$s|^|$stage/prefix/|")" ] \
  || fail "after uninstall these folders are left: $folders_left"
[ "$(files_under "$stage/staged")" = "$staged" ] || fail "uninstall removed staged files"
[ ! -e "$own/installed_files.txt" ] && [ ! -e "$own/installed_folders.txt" ] || fail "uninstall kept its records"
echo "staged install: ok"
