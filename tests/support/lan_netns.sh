#!/usr/bin/env bash
# A private LAN for the sync tests, built from network namespaces inside an unprivileged user
# namespace, so the tests talk over real interfaces without touching the machine's own network.
#
#   lan_netns.sh [--namespaces N] -- COMMAND [ARG...]
#       Namespaces a, b (c, ... up to N, default 2), each joined by a veth pair (its end named
#       lan0) to a bridge: namespace number i holds 192.168.77.i/24 and fe80::77:i/64 on lan0,
#       with its default route via the bridge at 192.168.77.254. COMMAND runs beside the bridge.
#   lan_netns.sh --shared -- COMMAND [ARG...]
#       One namespace for several processes; its loopback carries 127.0.0.1/8 and 10.77.0.1/8.
#   lan_netns.sh exec WHO -- COMMAND [ARG...]
#       Inside a rig: runs COMMAND as WHO, which is NS or NS/NAME (in the shared form just NAME),
#       in NS's network with HOME, XDG_*_HOME, XDG_RUNTIME_DIR and TMPDIR of its own (one set per
#       WHO, made on first use, kept for the rig's life).
#
# COMMAND sees LAN_RIG_SCRIPT (this script), LAN_RIG_MODE ("bridge" or "shared"), LAN_RIG_ROOT,
# LAN_RIG_NAMESPACES ("a b ..."), LAN_RIG_INTERFACE (lan0, the scope id of the link-local
# addresses), LAN_RIG_IPV4_<ns> and LAN_RIG_IPV6_<ns>; in the shared form LAN_RIG_HOST_IPV4.
# The rig lives in a private /run (tmpfs) and its own PID namespace: when COMMAND ends, every
# process it left behind ends too. The status is COMMAND's, 77 when this machine cannot build the
# rig (a missing tool, no user namespaces, or none that may mount or make veth and bridge links),
# with the reason on stderr.
set -euo pipefail

lan_rig_skip=77
lan_rig_self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
lan_rig_bridge_v4=192.168.77.254
lan_rig_if=lan0

lan_rig_usage() {
  sed -n '2,/^set -euo/p' "$lan_rig_self" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

lan_rig_die() {
  echo "lan_netns: $*" >&2
  exit 1
}

lan_rig_skip_with() {
  echo "lan_netns: SKIP: $*" >&2
  exit "$lan_rig_skip"
}

# The letter of namespace number i (1 -> a).
lan_rig_name() {
  printf "\\$(printf '%03o' $((96 + $1)))"
}

# HOME and the XDG folders under BASE, made on first use.
lan_rig_enter_home() {
  local base="$1"
  mkdir -p "$base/home" "$base/config" "$base/data" "$base/cache" "$base/state" "$base/runtime" "$base/tmp"
  chmod 700 "$base/runtime"
  export HOME="$base/home" XDG_CONFIG_HOME="$base/config" XDG_DATA_HOME="$base/data"
  export XDG_CACHE_HOME="$base/cache" XDG_STATE_HOME="$base/state" XDG_RUNTIME_DIR="$base/runtime"
  export TMPDIR="$base/tmp"
}

lan_rig_exec() {
  [ -n "${LAN_RIG_ROOT:-}" ] || lan_rig_die "exec runs only inside a rig"
  [ $# -ge 3 ] && [ "$2" = "--" ] || lan_rig_usage
  local who="$1" ns
  shift 2
  case "$who" in
    "" | */*/* | */ | /* | *..* | *[!A-Za-z0-9_./-]*) lan_rig_die "bad process name '$who'" ;;
  esac
  if [ "$LAN_RIG_MODE" = shared ]; then
    lan_rig_enter_home "$LAN_RIG_ROOT/homes/$who"
    exec "$@"
  fi
  ns="${who%%/*}"
  [ -e "/run/netns/$ns" ] || lan_rig_die "no namespace '$ns' in this rig (it has: $LAN_RIG_NAMESPACES)"
  lan_rig_enter_home "$LAN_RIG_ROOT/homes/$who"
  exec nsenter "--net=/run/netns/$ns" -- "$@"
}

# Waits until every veth end is up, every bridge port forwards and no address is still tentative.
lan_rig_wait_ready() {
  local count="$1" i n tries=0 ready
  while :; do
    ready=1
    for ((i = 1; i <= count; i++)); do
      n="$(lan_rig_name "$i")"
      ip -n "$n" -o link show dev "$lan_rig_if" | grep -q 'state UP' || ready=0
      [ -z "$(ip -n "$n" -6 addr show dev "$lan_rig_if" tentative)" ] || ready=0
      ip -d -o link show dev "veth-$n" | grep -q 'bridge_slave state forwarding' || ready=0
    done
    [ "$ready" = 1 ] && return 0
    tries=$((tries + 1))
    [ "$tries" -lt 500 ] || lan_rig_die "the rig's links did not come up within 5 s"
    sleep 0.01
  done
}

lan_rig_build_bridge() {
  local count="$1" i n names=""
  # The first links decide whether this kernel lets a user namespace make them at all.
  local why
  if ! why="$(ip link add lan-br0 type bridge 2>&1)"; then
    lan_rig_skip_with "cannot create a bridge in a user namespace: $why"
  fi
  if ! why="$(ip link add veth-probe type veth peer name veth-probe1 2>&1)"; then
    lan_rig_skip_with "cannot create veth pairs in a user namespace: $why"
  fi
  ip link del veth-probe
  ip link set lan-br0 addrgenmode none
  ip addr add "$lan_rig_bridge_v4/24" dev lan-br0
  ip link set lan-br0 up
  for ((i = 1; i <= count; i++)); do
    n="$(lan_rig_name "$i")"
    ip netns add "$n"
    ip link add "veth-$n" type veth peer name "$lan_rig_if" netns "$n"
    ip link set "veth-$n" addrgenmode none
    ip link set "veth-$n" master lan-br0 up
    ip -n "$n" link set lo up
    # Fixed addresses without duplicate address detection: usable at once and the same every run.
    ip -n "$n" link set "$lan_rig_if" addrgenmode none
    ip -n "$n" addr add "192.168.77.$i/24" dev "$lan_rig_if"
    ip -n "$n" addr add "fe80::77:$i/64" dev "$lan_rig_if" nodad
    ip -n "$n" link set "$lan_rig_if" up
    ip -n "$n" route add default via "$lan_rig_bridge_v4"
    export "LAN_RIG_IPV4_$n=192.168.77.$i" "LAN_RIG_IPV6_$n=fe80::77:$i"
    names="$names${names:+ }$n"
  done
  export LAN_RIG_NAMESPACES="$names"
  lan_rig_wait_ready "$count"
}

# Runs as PID 1 of the rig's namespaces.
lan_rig_inside() {
  local mode="$1" count="$2"
  shift 2
  local why
  # Some systems allow the user namespace but not what it takes inside (a security module).
  if ! why="$(mount -t tmpfs -o mode=755 tmpfs /run 2>&1)"; then
    lan_rig_skip_with "cannot mount a private /run in a user namespace: $why"
  fi
  mkdir -p /run/netns /run/lan-rig
  export LAN_RIG_SCRIPT="$lan_rig_self" LAN_RIG_MODE="$mode" LAN_RIG_ROOT=/run/lan-rig
  export LAN_RIG_INTERFACE="$lan_rig_if"
  ip link set lo up
  if [ "$mode" = shared ]; then
    ip addr add 10.77.0.1/8 dev lo
    export LAN_RIG_NAMESPACES="" LAN_RIG_HOST_IPV4=10.77.0.1
  else
    lan_rig_build_bridge "$count"
  fi
  # The command's own folders lie apart from those of the processes it starts.
  lan_rig_enter_home "$LAN_RIG_ROOT/command"
  local status=0
  "$@" || status=$?
  exit "$status"
}

lan_rig_main() {
  local mode=bridge count=2
  while [ $# -gt 0 ]; do
    case "$1" in
      --namespaces)
        [ $# -ge 2 ] || lan_rig_usage
        count="$2"
        shift 2
        [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 26 ] ||
          lan_rig_die "--namespaces takes a number from 1 to 26"
        ;;
      --shared) mode=shared; shift ;;
      --) shift; break ;;
      *) lan_rig_usage ;;
    esac
  done
  [ $# -ge 1 ] || lan_rig_usage
  local tool
  for tool in ip:iproute2 unshare:util-linux nsenter:util-linux; do
    command -v "${tool%%:*}" >/dev/null || lan_rig_skip_with "${tool%%:*} (${tool#*:}) is not installed"
  done
  local why
  if ! why="$(unshare -Urnmpf --mount-proc "$BASH" -c : 2>&1)"; then
    lan_rig_skip_with "user namespaces are not available here: ${why:-unshare failed}"
  fi
  exec unshare -Urnmpf --kill-child --mount-proc -- "$BASH" "$lan_rig_self" __inside "$mode" "$count" "$@"
}

case "${1:-}" in
  exec) shift; lan_rig_exec "$@" ;;
  __inside) shift; lan_rig_inside "$@" ;;
  *) lan_rig_main "$@" ;;
esac
