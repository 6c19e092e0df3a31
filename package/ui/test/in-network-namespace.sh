#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only global IPv6 address is
# 2a00:1:2::5 on a veth pair (no route leaves it), so the page's tests see IPv6 as a NAS with
# a public address would, and their fixed ports meet no other test. Removes the namespace
# afterwards and exits with the command's status; 77 where network namespaces are refused.
#
#   in-network-namespace.sh COMMAND [ARGS...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
ns="corvane-page-$$"
if ! ip netns add "$ns" 2>/dev/null; then
  echo "in-network-namespace: network namespaces are refused here" >&2
  exit 77
fi
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
for step in "ip link set lo up" "ip link add v0 type veth peer name v1" "ip link set v0 up" "ip link set v1 up" \
  "ip -6 addr add 2a00:1:2::5/64 dev v0 nodad"; do
  # shellcheck disable=SC2086  # each step is a command line
  ip netns exec "$ns" $step
done
status=0
ip netns exec "$ns" "$@" || status=$?
exit "$status"
