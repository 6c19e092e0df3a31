#!/usr/bin/env bash
# The package end to end: scripts/make-spk builds a .spk from this build's programs (x86_64 or, for
# an ARM build, which runs here under user-mode qemu, arm or armv8), and
# the DSM installer stand-in installs it, starts, asks, stops and asks again, upgrades it (a file
# in "var" survives, the daemon runs again), and uninstalls it (nothing left, nothing running).
# Then make-spk's refusals, each of which must leave the output folder empty.
#
#   package_test.sh MAKE_SPK SYNOPKG LINKD APP VELMORA_DAEMON
#
# Needs root (mount namespace, package account); exits 77 where that is not available.
# The refusal table's setups are single-quoted on purpose: refuse evaluates them.
# shellcheck disable=SC2016
set -uo pipefail

[ $# -eq 5 ] || { echo "usage: $0 MAKE_SPK SYNOPKG LINKD APP VELMORA_DAEMON" >&2; exit 2; }
make_spk="$1" synopkg="$2" linkd="$3" app="$4" velmora="$5"
[ "$(id -u)" -eq 0 ] || { echo "needs root; skipped"; exit 77; }
# The package's arch and the strip program follow the programs' ELF machine.
case "$(od -An -tu2 -j18 -N2 "$linkd" | tr -d ' ')" in
  62) arch=x86_64 info_arch=x86_64 strip=strip ;;
  40) arch=arm info_arch="alpine alpine4k armada370 armada375 armada38x armadaxp comcerto2k monaco"
      strip=arm-linux-gnueabihf-strip ;;
  183) arch=armv8 info_arch=armv8 strip=aarch64-linux-gnu-strip ;;
  *) echo "no package is made for the programs' processor; skipped"; exit 77 ;;
esac
# Exit status 126: the kernel cannot start them (another processor and no emulator registered).
rc=0
"$linkd" >/dev/null 2>&1 || rc=$?
if [ "$rc" -eq 126 ]; then echo "this machine cannot start the $arch programs; skipped"; exit 77; fi

work="$(mktemp -d /tmp/corvane-package-test.XXXXXX)"
root="$work/dsm"
failed=no

cleanup() {
  # A supervisor that a failed step left running: end it by its recorded id.
  local pidfile="$root/packages/Corvane/var/daemon/daemon.pid"
  if [ -f "$pidfile" ]; then
    local pid
    pid="$(sed -n 's/.*"supervisor": *\([0-9]*\).*/\1/p' "$pidfile")"
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...: runs the command, records a failure
  if "${@:2}"; then
    echo "ok: $1"
  else
    echo "FAIL: $1" >&2
    failed=yes
  fi
}
must() {  # must DESCRIPTION COMMAND...: a step the rest depends on
  "${@:2}" || { echo "FAIL: $1" >&2; exit 1; }
  echo "ok: $1"
}
exits() {  # exits CODE COMMAND...: the command exits with CODE
  local want="$1" rc=0
  shift
  "$@" || rc=$?
  [ "$rc" -eq "$want" ] || { echo "exit status $rc, want $want" >&2; return 1; }
}
pkg() { "$synopkg" --root "$root" "$@"; }
# Debian's interpreter where there is one: a version manager's shim costs half a second a call.
python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
spk() { SPK_XZ_PRESET=0 "$python" "$make_spk" "$@"; }
within() {  # within SECONDS COMMAND...: the command succeeds within the time (exits take a moment)
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# Stripped copies of this build's programs.
programs="$work/programs"
mkdir -p "$programs"
cp "$linkd" "$programs/linkd"
cp "$app" "$programs/app"
cp "$velmora" "$programs/velmora-daemon"
"$strip" "$programs"/*

version="0.1.0-0001"
must "make-spk builds the $arch package" spk "$arch" "$version" "$programs" "$work/out"
spk="$work/out/Corvane-$arch-$version.spk"
must "the package file is named after the package, arch and version" test -f "$spk"
tar -tf "$spk" | sed 's,^\./,,' >"$work/spk.list"
tar -xOf "$spk" package.tgz | xz -dc | tar -t | sed 's,^\./,,' >"$work/payload.list"
check "the .spk is an uncompressed tar" test "$(dd if="$spk" bs=1 skip=257 count=5 2>/dev/null)" = ustar
for f in INFO package.tgz conf/privilege scripts/preinst scripts/postinst scripts/preuninst \
  scripts/postuninst scripts/preupgrade scripts/postupgrade scripts/start-stop-status PACKAGE_ICON.PNG; do
  check "the .spk holds $f" grep -qx "$f" "$work/spk.list"
done
for f in bin/velmora-daemon daemon/config.json daemon/payload/linkd ui/app.cgi ui/config ui/index.html ui/page/main.js \
  etc/ca-certificates.crt; do
  check "package.tgz, an xz tar, holds $f" grep -qx "$f" "$work/payload.list"
done
# The package's own CA bundle: every certificate of Debian's Mozilla list, each in full.
tar -xOf "$spk" package.tgz | xz -dc | tar -xO etc/ca-certificates.crt >"$work/ca.crt"
mozilla="$(find /usr/share/ca-certificates/mozilla -name '*.crt' | wc -l)"
check "the CA bundle holds Mozilla's $mozilla certificates" \
  test "$(grep -c -- '-----BEGIN CERTIFICATE-----' "$work/ca.crt")" -eq "$mozilla" -a "$mozilla" -gt 50
check "the CA bundle's certificates are whole" \
  test "$(grep -c -- '-----END CERTIFICATE-----' "$work/ca.crt")" -eq "$mozilla"
tar -xOf "$spk" INFO >"$work/INFO"
check "INFO carries the version" grep -qx "version=\"$version\"" "$work/INFO"
check "INFO names every DSM platform of the package's processor" grep -qx "arch=\"$info_arch\"" "$work/INFO"
check "INFO names the desktop entry Package Center opens" grep -qx 'dsmappname="SYNO.SDS.Corvane.Instance"' "$work/INFO"
tar -xOf "$spk" package.tgz | xz -dc | tar -xO ui/config >"$work/ui-config"
check "the desktop entry is the one INFO names" grep -q '"SYNO.SDS.Corvane.Instance"' "$work/ui-config"

rc=0
pkg install "$spk" || rc=$?
if [ "$rc" -eq 77 ]; then echo "the installer stand-in cannot run here; skipped"; exit 77; fi
[ "$rc" -eq 0 ] || { echo "FAIL: install" >&2; exit 1; }
echo "ok: install"
target="$root/packages/Corvane/target"
var="$root/packages/Corvane/var"
check "the files belong to the package account" test "$(stat -c %U "$target/daemon/payload/linkd")" = Corvane
check "postinst made var private" test "$(stat -c %a "$var")" = 700
check "postinst made the package's tmp private" test "$(stat -c %a "$root/packages/Corvane/tmp")" = 700
check "postinst asked for the first network test" test -f "$var/network-test-pending"
# The first start would test the network on the internet's hosts: this machine asks none of them.
rm "$var/network-test-pending"
check "status before start: not running (3)" exits 3 pkg status Corvane
must "start" pkg start Corvane
check "status after start: running (0)" exits 0 pkg status Corvane
check "linkd answers on its control socket" test -S "$var/connect/control.sock"
check "start again: already running is fine" exits 0 pkg start Corvane
must "stop" pkg stop Corvane
check "status after stop: not running (3)" exits 3 pkg status Corvane
check "the control socket is gone after stop" test ! -e "$var/connect/control.sock"

# Upgrade while running: the data stays, the daemon runs again.
echo kept >"$var/kept"
must "start before the upgrade" pkg start Corvane
version2="0.1.1-0002"
must "make-spk builds the next version" spk "$arch" "$version2" "$programs" "$work/out"
must "upgrade" pkg upgrade "$work/out/Corvane-$arch-$version2.spk"
check "INFO is the new version's" grep -qx "version=\"$version2\"" "$root/packages/Corvane/INFO"
check "a file in var survived the upgrade" grep -qx kept "$var/kept"
check "postupgrade made the new tmp private" test "$(stat -c %a "$root/packages/Corvane/tmp")" = 700
check "the upgraded package runs again" exits 0 pkg status Corvane

# An uninstall whose revocation fails is refused and leaves the package in place: here a plain
# file where linkd's control socket belongs makes `linkd revoke` fail.
must "stop before a refused uninstall" pkg stop Corvane
touch "$var/connect/control.sock"
check "uninstall is refused when the revocation fails" exits 1 pkg uninstall Corvane
check "the refused uninstall left the package installed" test -f "$root/packages/Corvane/INFO"
check "the refused uninstall left var in place" grep -qx kept "$var/kept"
rm "$var/connect/control.sock"
must "start after the refused uninstall" pkg start Corvane

# Uninstall while running: revoked, stopped and gone.
supervisor="$(sed -n 's/.*"supervisor": *\([0-9]*\).*/\1/p' "$var/daemon/daemon.pid")"
must "uninstall" pkg uninstall Corvane
check "nothing of the package is left" test ! -e "$root/packages/Corvane"
check "the supervisor has ended" within 5 test ! -e "/proc/${supervisor:-0}"
check "no process of the package account is left" within 5 bash -c "! pgrep -u Corvane >/dev/null"

source_dir="$(cd "$(dirname "$make_spk")/../package" && pwd)"
source_dir_scripts="$source_dir/scripts"
# A temporary directory the package account does not own: left alone, said in the log, success.
for script in postinst postupgrade; do
  mkdir -p "$work/foreign/var" "$work/foreign/tmp"
  chmod 0755 "$work/foreign/tmp"
  chown nobody "$work/foreign/tmp"
  : >"$work/foreign/log"
  rc=0
  SYNOPKG_PKGVAR="$work/foreign/var" SYNOPKG_PKGTMP="$work/foreign/tmp" SYNOPKG_TEMP_LOGFILE="$work/foreign/log" \
    sh "$source_dir_scripts/$script" || rc=$?
  check "$script succeeds with a foreign tmp" test "$rc" -eq 0
  check "$script leaves a foreign tmp's mode" test "$(stat -c %a "$work/foreign/tmp")" = 755
  check "$script says so in the log" grep -q "belongs to another account" "$work/foreign/log"
  rm -rf "$work/foreign"
done

# make-spk's refusals: a table of (what, how to break it, the message expected).
printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00\x01\x00\x00\x00' \
  >"$work/arm-elf"
printf '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00\x01\x00\x00\x00' \
  >"$work/arm64-elf"
# make-spk reads only the ELF header: header-only x86-64 programs keep each case small.
mkdir -p "$work/stubs"
for p in linkd app velmora-daemon; do
  printf '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00\x01\x00\x00\x00' \
    >"$work/stubs/$p"
done
refuse() {  # refuse NAME MESSAGE SETUP: SETUP breaks a fresh copy; make-spk must refuse it
  local name="$1" message="$2" setup="$3" case_dir="$work/case"
  rm -rf "$case_dir"
  mkdir -p "$case_dir"
  cp -a "$work/stubs" "$case_dir/programs"
  cp -a "$source_dir" "$case_dir/package"
  local arch=x86_64 ver="$version" ca=/usr/share/ca-certificates/mozilla
  eval "$setup"
  local err rc=0
  err="$(SPK_CA_CERTIFICATES="$ca" spk --source "$case_dir/package" "$arch" "$ver" "$case_dir/programs" "$case_dir/out" 2>&1)" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "FAIL: refuses $name: it succeeded" >&2; failed=yes
  elif ! grep -q "$message" <<<"$err"; then
    echo "FAIL: refuses $name: said \"$err\", want \"$message\"" >&2; failed=yes
  elif [ -e "$case_dir/out" ]; then
    echo "FAIL: refuses $name: wrote $case_dir/out" >&2; failed=yes
  else
    echo "ok: refuses $name"
  fi
}
# The setups are evaluated inside refuse, where $case_dir and $work are set.
refuse "an INFO without maintainer" "lacks required key(s): maintainer" \
  'sed -i "/^maintainer=/d" "$case_dir/package/INFO.in"'
refuse "an INFO without os_min_ver" "lacks required key(s): os_min_ver" \
  'sed -i "s/^os_min_ver=.*/os_min_ver=\"\"/" "$case_dir/package/INFO.in"'
refuse "a version without its build number" "VERSION must look like" 'ver=0.1.0'
refuse "a version with a short build number" "VERSION must look like" 'ver=0.1.0-1'
refuse "an unknown arch" "ARCH must be one of" 'arch=armv7'
refuse "an INFO without dsmappname" "lacks required key(s): dsmappname" \
  'sed -i "/^dsmappname=/d" "$case_dir/package/INFO.in"'
refuse "an ARM program for x86_64" "program linkd is built for ARM 32-bit, not x86_64" \
  'cp "$work/arm-elf" "$case_dir/programs/linkd"'
refuse "an x86-64 program for arm" "program app is built for x86-64 64-bit, not arm" \
  'arch=arm; cp "$work/arm-elf" "$case_dir/programs/linkd"; cp "$work/arm-elf" "$case_dir/programs/velmora-daemon"'
refuse "an AArch64 program for arm" "built for AArch64 64-bit, not arm" \
  'arch=arm; for p in linkd app velmora-daemon; do cp "$work/arm64-elf" "$case_dir/programs/$p"; done'
refuse "a missing program" "program velmora-daemon is missing" 'rm "$case_dir/programs/velmora-daemon"'
refuse "a missing CA folder" "no CA certificates in" 'ca="$case_dir/no-such-folder"'
refuse "a CA folder without certificates" "no CA certificates in" 'ca="$case_dir/ca"; mkdir "$ca"'
refuse "a CA file that is no certificate" "CA file broken.crt" \
  'ca="$case_dir/ca"; mkdir "$ca"; echo nonsense >"$ca/broken.crt"'
refuse "a program that is not ELF" "program app is not an ELF file" 'echo "#!/bin/sh" >"$case_dir/programs/app"'

# Each label's package from header-only programs of its processor: the file name and INFO's arch.
labelled() {  # labelled LABEL ELF_STUB INFO_ARCH
  local label="$1" stub="$2" want="$3" case_dir="$work/labelled"
  rm -rf "$case_dir"
  mkdir -p "$case_dir/programs"
  for p in linkd app velmora-daemon; do cp "$stub" "$case_dir/programs/$p"; done
  if ! spk "$label" "$version" "$case_dir/programs" "$case_dir/out" >/dev/null; then
    echo "FAIL: make-spk builds the $label package" >&2; failed=yes; return
  fi
  local got
  got="$(tar -xOf "$case_dir/out/Corvane-$label-$version.spk" INFO | sed -n 's/^arch="\(.*\)"$/\1/p')"
  if [ "$got" = "$want" ]; then
    echo "ok: the $label package's INFO arch is \"$want\""
  else
    echo "FAIL: the $label package's INFO arch is \"$got\", want \"$want\"" >&2; failed=yes
  fi
}
labelled arm "$work/arm-elf" "alpine alpine4k armada370 armada375 armada38x armadaxp comcerto2k monaco"
labelled armv8 "$work/arm64-elf" armv8
labelled x86_64 "$work/stubs/linkd" x86_64

if [ "$failed" = yes ]; then
  echo "some checks failed" >&2
  exit 1
fi
