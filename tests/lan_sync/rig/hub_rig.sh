# One LAN sync room between two `tovaline bridge` processes, for the hub's instance tests (sourced
# by a *_test.sh script as its first step): the hosted room of hub_peer_rig.sh, A in namespace a
# hosting at interval 3, which `tovaline bridge` B in namespace b joins with A's invitation.

. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/hub_peer_rig.sh"

hub_interval=3
# The peer ids of the two in the room, set by hub_join.
hub_peer_a="" hub_peer_b=""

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

# hub_join: A hosts, B switches LAN on and joins A's invitation, and each lists the other. Ends
# the script when any of it fails.
hub_join() {
  hp_host "$hub_interval"
  hub_peer_a="$hp_host_peer"
  bridge_start B b/B "$hp_tovaline"
  bridge_ok "B switches LAN on" B set_lan_sync_enabled '{"enabled":true}'
  bridge_ok "B joins" B join_lan_sync "$(jq -nc --arg i "$hp_invitation" '{deviceName: "Desk B", invitation: $i}')"
  hp_abort "the join"
  rig_expect "B is connected" '"connected"' "$(jq_of "$bridge_result" .state)"
  hub_peer_b="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
  sync_status_until "A lists B" A "any(.peers[]; .id == \"$hub_peer_b\" and .name == \"Desk B\")"
  sync_status_until "B shows both members" B "(.peers | length) == 2"
  hp_abort "the member lists"
}

# hub_join_three: hub_join, then C switches LAN on and joins A's invitation too, and A lists all
# three; then two of the host's rounds, so that its records reach members that joined before its
# previous exchange. Ends the script when any of it fails.
hub_join_three() {
  hub_join
  bridge_start C c/C "$hp_tovaline"
  bridge_ok "C switches LAN on" C set_lan_sync_enabled '{"enabled":true}'
  bridge_ok "C joins" C join_lan_sync "$(jq -nc --arg i "$hp_invitation" '{deviceName: "Desk C", invitation: $i}')"
  hp_abort "C's join"
  sync_status_until "A lists B and C" A "(.peers | length) == 3"
  sleep $((hub_interval * 2 + 1))
  hp_abort "the room of three"
}

# The data folder of a WHO (the rig gives each a home of its own) and the WHO of a device named
# by its letter (A is a/A in namespace a).
data_of() { echo "$LAN_RIG_ROOT/homes/$1/home/.pelkaro"; }
who_of() { echo "${1,,}/$1"; }

# sql NAME QUERY: the query's rows over NAME's database, read-only, "|" between columns, followed
# by its error when it failed.
sql_result=""
sql() {
  rig_sql_text "$(data_of "$(who_of "$1")")/pelkaro.sqlite3" "$2"
  sql_result="$rig_sql_text"
}

# sql_until WHAT NAME QUERY EXPECTED [LIMIT_SECONDS]: polls the query until it gives EXPECTED.
sql_until() {
  local what="$1" name="$2" query="$3" expected="$4" limit="${5:-$((hub_interval * 4 + 5))}" end
  end=$((SECONDS + limit))
  while :; do
    sql "$name" "$query"
    [ "$sql_result" = "$expected" ] && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      rig_expect "$what (within ${limit} s)" "$expected" "$sql_result"
      return 0
    fi
    sleep 0.2
  done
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
