#!/bin/sh
# Checks that each bridge image given can start on every DSM 7 device: it needs libdl.so.2, where
# dlopen lives on DSM's old C libraries, then libc.so.6 and nothing else (in that order, so that the
# loader finds dlopen in libdl.so.2 before it reaches libc.so.6: bridge.c explains), every symbol it
# takes from them is bound to its architecture's first GNU C library version (GLIBC_2.2.5 on
# x86-64, GLIBC_2.4 on 32-bit ARM, GLIBC_2.17 on AArch64; the image's name ends in the
# architecture), and dlopen, dlsym and dlclose are among them. A 32-bit ARM image must also carry
# the float ABI its name promises in its ELF flags: "-arm" hard-float, "-armel" soft-float.
set -eu
failed=0
for image in "$@"; do
  float=""
  fail() { echo "FAIL $image: $*"; failed=1; }
  case $image in
    *-amd64) limit=GLIBC_2.2.5 ;;
    *-arm) limit=GLIBC_2.4 float="hard-float ABI" ;;
    *-armel) limit=GLIBC_2.4 float="soft-float ABI" ;;
    *-arm64) limit=GLIBC_2.17 ;;
    *) fail "no architecture in its name"; continue ;;
  esac
  if [ -n "$float" ]; then
    flags=$(readelf -h "$image" | sed -n 's/^ *Flags: *//p')
    case $flags in
      *"Version5 EABI, $float"*) ;;
      *) fail "has the ELF flags \"$flags\", not Version5 EABI, $float" ;;
    esac
  fi
  needed=$(readelf -d "$image" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
  [ "$needed" = "libdl.so.2 libc.so.6 " ] || fail "needs ${needed}rather than libdl.so.2 then libc.so.6"
  # Undefined dynamic symbols as name@version: each must be pinned to a version.
  symbols=$(readelf --dyn-syms -W "$image" |
    awk '$7 == "UND" && $8 != "" { sub(/ *\(.*$/, "", $8); print $8 }')
  for f in dlopen dlsym dlclose; do
    echo "$symbols" | grep -q "^$f@GLIBC_" || fail "no versioned $f"
  done
  # The versions the image requires, from the symbols and from its version-needs section.
  versions=$(
    { echo "$symbols" | sed -n 's/^[^@]*@//p'
      readelf -V -W "$image" | sed -n 's/.*Name: \([^ ]*\) *Flags:.*/\1/p'; } | sort -u)
  [ -n "$versions" ] || fail "no symbol versions found"
  for v in $(echo "$symbols" | grep -v @ || true); do fail "unversioned $v"; done
  for v in $versions; do
    case $v in
      GLIBC_[0-9]*) ;;
      *) fail "requires $v"; continue ;;
    esac
    [ "$v" = "$limit" ] || fail "requires $v, not only $limit"
  done
  echo "$image: needs $needed; versions" $versions
done
exit $failed
