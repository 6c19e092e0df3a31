#!/bin/sh
# Checks that each bridge image given can start on DSM 7's glibc 2.26: it needs libdl.so.2, where
# dlopen lives there, then libc.so.6 and nothing else (in that order, so that the loader finds
# dlopen in libdl.so.2 before it reaches libc.so.6: bridge.c explains), every symbol it takes from
# them is bound to a GLIBC_ version no later than 2.26, and dlopen, dlsym and dlclose are among them.
set -eu
limit=GLIBC_2.26
failed=0
for image in "$@"; do
  fail() { echo "FAIL $image: $*"; failed=1; }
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
    newest=$(printf '%s\n%s\n' "$v" "$limit" | sort -V | tail -n 1)
    [ "$newest" = "$limit" ] || fail "requires $v, after $limit"
  done
  echo "$image: needs $needed; versions" $versions
done
exit $failed
