# One LAN sync room between two `tovaline bridge` processes, for the hub's instance tests (sourced
# by a *_test.sh script as its first step; it re-runs the script inside a two-namespace rig):
# A in namespace a hosts at interval 3, B in namespace b joins A's invitation.

hub_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
hub_tovaline="${TOVALINE_EXE:-$(dirname "$1")/tovaline}"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  command -v jq >/dev/null || { echo "SKIP: jq is not installed" >&2; exit 77; }
  [ -x "$hub_tovaline" ] || { echo "FAIL: no tovaline executable at $hub_tovaline (build the tovaline target)" >&2; exit 1; }
  TOVALINE_EXE="$hub_tovaline" bash "$hub_here/../../support/lan_netns.sh" --namespaces 2 -- bash "$0" "$@"
  exit
fi

. "$hub_here/rig_checks.sh"
. "$hub_here/bridge_rig.sh"

hub_interval=3
# The peer ids of the two in the room, set by hub_join.
hub_peer_a="" hub_peer_b=""

hub_on_exit() { [ "$rig_check_failed" = 0 ] || bridge_dump; }
trap hub_on_exit EXIT

# hub_abort WHAT: the checks so far failed a step everything after it needs.
hub_abort() {
  [ "$rig_check_failed" = 0 ] || { echo "stopped after: $1" >&2; exit 1; }
}

# sync_status_until WHAT NAME FILTER [LIMIT_SECONDS]: NAME's LAN sync status until FILTER holds.
sync_status_until() { bridge_until "$1" "$2" get_lan_sync_status "$3" "${4:-10}"; }

# sync_status NAME: NAME's LAN sync status, in bridge_result.
sync_status() { bridge_ok "$1's sync status" "$1" get_lan_sync_status; }

# The room as a status shows it: [state, coordinator, interval, member names by id].
room_of() {
  jq_of "$1" '[.state, .coordinatorPeerId, .intervalSeconds, (.peers | sort_by(.id) | map([.id, .name]))]'
}

# The kind switches of a status's scope (each side keeps its own sending rule).
switches_of() { jq_of "$1" '.scope | del(.selection)'; }

# hub_join: starts A and B, switches LAN on in both, A hosts, B joins A's invitation and A lists
# B. Ends the script when any of it fails.
hub_join() {
  bridge_start A a/A "$hub_tovaline"
  bridge_start B b/B "$hub_tovaline"
  local who invitation
  for who in A B; do bridge_ok "$who switches LAN on" "$who" set_lan_sync_enabled '{"enabled":true}'; done
  hub_abort "LAN on"
  bridge_ok "A starts hosting" A start_lan_sync "{\"deviceName\":\"Desk A\",\"intervalSeconds\":$hub_interval}"
  hub_abort "the host's start"
  rig_expect "A hosts" '"hosting"' "$(jq_of "$bridge_result" .state)"
  invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
  hub_peer_a="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
  rig_expect "the start shows an invitation and A's peer id" yes \
    "$([ -n "$invitation" ] && [ -n "$hub_peer_a" ] && echo yes || echo no)"
  hub_abort "the invitation"
  bridge_ok "B joins" B join_lan_sync "$(jq -nc --arg i "$invitation" '{deviceName: "Desk B", invitation: $i}')"
  hub_abort "the join"
  rig_expect "B is connected" '"connected"' "$(jq_of "$bridge_result" .state)"
  hub_peer_b="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
  sync_status_until "A lists B" A "any(.peers[]; .id == \"$hub_peer_b\" and .name == \"Desk B\")"
  sync_status_until "B shows both members" B "(.peers | length) == 2"
  hub_abort "the member lists"
}

# hub_finish: B and A stop and end, then the script's verdict.
hub_finish() {
  local who
  for who in B A; do
    bridge_ok "$who stops" "$who" stop_lan_sync
    bridge_end "$who"
    rig_expect "$who ends when its input closes" 0 "$bridge_exit"
  done
  rig_done
}

# a_lists_b: the jq test that a status lists B.
a_lists_b() { echo "any(.peers[]; .id == \"$hub_peer_b\")"; }

# The transport failure codes: an error in B's status that the session rides out.
is_transport_code() {
  case "$1" in
    SYNC_TIMEOUT* | SYNC_IO_FAILED* | SYNC_NETWORK_ERROR* | SYNC_CONNECT_FAILED* | SYNC_TRUNCATED_FRAME* | \
      SYNC_PEER_UNREACHABLE* | SYNC_CONNECTION_CLOSED*) return 0 ;;
  esac
  return 1
}

# hub_outage: takes B's link down and waits for B's exchanges to fail; B's status then shows a
# transport code while B stays connected in the room. error_b holds the code.
hub_outage() {
  link_b down
  sync_status_until "B's exchanges fail" B '.error != null' 8
  error_b="$(jq -r '.error // empty' <<<"$bridge_result")"
  rig_expect "B's error is a transport code" yes "$(is_transport_code "$error_b" && echo yes || echo "$error_b")"
  rig_expect "B stays connected in the room" "[\"connected\",\"$hub_peer_a\",2]" \
    "$(jq_of "$bridge_result" '[.state, .coordinatorPeerId, (.peers | length)]')"
}

# link_b up|down: B's interface. Down takes its routes with it; up brings back the route into
# the LAN with the address, the default route is added again.
link_b() {
  ip -n b link set "$LAN_RIG_INTERFACE" "$1"
  [ "$1" = down ] || ip -n b route replace default via 192.168.77.254
}
