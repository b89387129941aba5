# shellcheck shell=bash
# Sourced by the emulated-link scripts: commands in a named network namespace.
# Not `ip netns exec`: that mounts a sysfs of its own, which the kernel refuses in a user
# namespace that sees only a read-only one.
in_ns() {
  local ns=$1
  shift
  nsenter --net="/run/netns/$ns" "$@"
}
# The MAC address of link $2 in namespace $1 ("" for this one).
mac() {
  local cmd=(ip -o link show "$2")
  [[ -n $1 ]] && cmd=(in_ns "$1" "${cmd[@]}")
  "${cmd[@]}" | sed -n 's|.*link/ether \([0-9a-f:]*\).*|\1|p'
}
