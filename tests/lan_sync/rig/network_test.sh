#!/usr/bin/env bash
# The rig itself: its namespaces reach each other over the rig's IPv4 addresses and over IPv6
# link-local addresses with their scope id, each process keeps its own home folders, the shared
# form carries the private loopback address, and a rig passes its command's status on and ends
# what the command left running.
set -euo pipefail
peer="$1"
here="$(cd "$(dirname "$0")" && pwd)"
rig="$here/../../support/lan_netns.sh"
. "$here/rig_checks.sh"

bridge_checks() {
  local r="$LAN_RIG_ROOT/ready"
  rig_start b "$r.b4" "$peer" probe-serve --listen 192.168.77.2:7001
  rig_start b "$r.b6" "$peer" probe-serve --listen "[fe80::77:2%lan0]:7002"
  rig_start c "$r.c4" "$peer" probe-serve --listen 192.168.77.3:7001
  rig_start c "$r.c6" "$peer" probe-serve --listen "[fe80::77:3%lan0]:7002"
  # who, address, the reply's expected start (the server names the address it saw)
  local -a routes=(
    "a|192.168.77.2:7001|a to b from 192.168.77.1:"
    "a|[fe80::77:2%lan0]:7002|a to b from [fe80::77:1%lan0]:"
    "a|192.168.77.3:7001|a to c from 192.168.77.1:"
    "b|[fe80::77:3%lan0]:7002|b to c from [fe80::77:2%lan0]:"
    "c|192.168.77.2:7001|c to b from 192.168.77.3:"
    "a/second|192.168.77.2:7001|a/second to b from 192.168.77.1:"
  )
  local route who address expected text
  for route in "${routes[@]}"; do
    IFS='|' read -r who address expected <<<"$route"
    text="${expected%% from *}"
    rig_expect_prefix "$who reaches $address" "$expected" \
      "$("$LAN_RIG_SCRIPT" exec "$who" -- "$peer" probe --to "$address" --text "$text" || true)"
  done
  # The bridge side reaches the namespaces from the bridge's own address.
  rig_expect_prefix "the bridge reaches b" "bridge to b from 192.168.77.254:" \
    "$("$peer" probe --to 192.168.77.2:7001 --text "bridge to b" || true)"
  # b's servers are not in a's namespace: a's own address has nothing listening.
  rig_expect "a's own address has no server" "connect: Connection refused" \
    "$("$LAN_RIG_SCRIPT" exec a -- "$peer" probe --to 192.168.77.1:7001 --text x || true)"
  rig_expect "a link-local address needs its scope id" "connect: Invalid argument" \
    "$("$LAN_RIG_SCRIPT" exec a -- "$peer" probe --to "[fe80::77:2]:7002" --text x || true)"
  rig_expect "a namespace the rig does not have" "lan_netns: no namespace 'd' in this rig (it has: a b c)" \
    "$("$LAN_RIG_SCRIPT" exec d -- true 2>&1 || true)"
  rig_expect_prefix "a routes off-net addresses via the bridge" "203.0.113.9 via 192.168.77.254 dev lan0" \
    "$("$LAN_RIG_SCRIPT" exec a -- ip route get 203.0.113.9)"
}

# Every process of the rig has its own home folders, made and writable, none of them the caller's.
home_checks() {
  local who="$1" other="$2" mine theirs own
  local show='for v in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR TMPDIR; do
    d="${!v}"; [ -d "$d" ] && [ -w "$d" ] || echo "$v=$d unusable"; echo "$d"; done'
  mine="$("$LAN_RIG_SCRIPT" exec "$who" -- bash -c "$show")"
  theirs="$("$LAN_RIG_SCRIPT" exec "$other" -- bash -c "$show")"
  rig_expect "$who's folders are usable" "" "$(grep unusable <<<"$mine$theirs" || true)"
  own="$(bash -c "$show")"
  rig_expect "$who, $other and the command share no folder" "" "$(sort <<<"$mine"$'\n'"$theirs"$'\n'"$own" | uniq -d)"
  rig_expect "$who's folders lie in the rig" "" "$(grep -v "^$LAN_RIG_ROOT/" <<<"$mine" || true)"
}

shared_checks() {
  local r="$LAN_RIG_ROOT/ready"
  rig_start host "$r.private" "$peer" probe-serve --listen 10.77.0.1:7001
  rig_start host "$r.loop" "$peer" probe-serve --listen 127.0.0.1:7002
  rig_expect_prefix "the shared form's private address" "member from 10.77.0.1:" \
    "$("$LAN_RIG_SCRIPT" exec member -- "$peer" probe --to 10.77.0.1:7001 --text member || true)"
  rig_expect_prefix "the shared form's loopback" "member from 127.0.0.1:" \
    "$("$LAN_RIG_SCRIPT" exec member -- "$peer" probe --to 127.0.0.1:7002 --text member || true)"
}

case "${2:-}" in
  bridge) bridge_checks; home_checks a b; home_checks a/one a/two; rig_done; exit 0 ;;
  shared) shared_checks; home_checks host member; rig_done; exit 0 ;;
esac

status=0
bash "$rig" --namespaces 3 -- bash "$0" "$peer" bridge || status=$?
[ "$status" = 0 ] || exit "$status"
bash "$rig" --shared -- bash "$0" "$peer" shared || status=$?
[ "$status" = 0 ] || exit "$status"

# The command's status is the rig's, and what it left running ends with it.
for mode in "--namespaces 2" --shared; do
  marker="30.$$$RANDOM"
  status=0
  bash "$rig" $mode -- bash -c 'sleep "$1" & exit 3' _ "$marker" || status=$?
  rig_expect "$mode passes the command's status" 3 "$status"
  rig_expect "$mode ends the processes left behind" "" "$(pgrep -fx "sleep $marker" || true)"
  rig_expect "$mode passes its input on" "through" "$(printf through | bash "$rig" $mode -- cat)"
done
rig_done
