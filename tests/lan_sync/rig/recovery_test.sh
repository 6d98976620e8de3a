#!/usr/bin/env bash
# Group recovery between three `tovaline bridge` processes, each in a namespace of the rig: A
# hosts a room that B and C join; their recovery workers learn one another's addresses. Then the
# host quits and B and C restart with automatic connection on: without a host for 6 s, the
# greatest device id (C) hosts the next round and B joins it. Last, B leaves and comes back with
# `rejoin_lan_group` naming C (a device that is not in the group is refused).
# Skipped (77) without the rig or jq.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tovaline="${TOVALINE_EXE:-$(dirname "$1")/tovaline}"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  command -v jq >/dev/null || { echo "SKIP: jq is not installed" >&2; exit 77; }
  [ -x "$tovaline" ] || { echo "FAIL: no tovaline executable at $tovaline (build the tovaline target)" >&2; exit 1; }
  TOVALINE_EXE="$tovaline" bash "$here/../../support/lan_netns.sh" --namespaces 3 -- bash "$0" "$@"
  exit
fi

. "$here/rig_checks.sh"
. "$here/bridge_rig.sh"
. "$here/trusted_trio.sh"

id_stranger=d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3

on_failure() { [ "$rig_check_failed" = 0 ] || bridge_dump; }
trap on_failure EXIT

term_of() { jq -c '.room.term | [.round, .leader]' "$(recovery_of "$1")" 2>/dev/null || echo none; }

# --- A hosts, B and C join.
for who in A B C; do start_device "$who"; done
abort_on "the launches"
scope='{"selection":{"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,"allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,"allTags":true,"tagNames":[]},"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,"pasteImages":true,"pasteFavorites":true,"files":false,"fileFavorites":true}'
bridge_ok "A hosts" A start_lan_sync "{\"deviceName\":\"Desk A\",\"intervalSeconds\":3,\"scope\":$scope}"
invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
abort_on "the host's start"
for who in B C; do
  bridge_ok "$who joins" "$who" join_lan_sync "$(jq -nc --arg n "Desk $who" --arg i "$invitation" '{deviceName: $n, invitation: $i}')"
  rig_expect "$who is connected" '"connected"' "$(jq_of "$bridge_result" .state)"
done
abort_on "the joins"
sync_status_until "A lists both members" A '(.peers | length) == 3'
rig_expect "A's remembered term" "[1,\"$id_a\"]" "$(term_of A)"

# The recovery workers trade views every 2 s: each device comes to remember all three.
end=$((SECONDS + 20))
until [ "$(members_of B)" = "$all_three" ] && [ "$(members_of C)" = "$all_three" ] || [ "$SECONDS" -ge "$end" ]; do
  sleep 0.2
done
for who in B C; do rig_expect "$who remembers the whole group" "$all_three" "$(members_of "$who")"; done
for who in B C; do
  bridge_status_until "$who's recovery shows the group connected" "$who" '.repairState == "connected"' 10
done
abort_on "learning the group"
before_round="$(jq -r '.room.term.round' "$(recovery_of C)")"

# --- The host quits; B and C restart with automatic connection on.
for who in B C; do bridge_ok "$who keeps automatic connection on" "$who" set_lan_auto_connect '{"enabled":true}'; done
bridge_end A
rig_expect "A ends when its input closes" 0 "$bridge_exit"
for who in B C; do
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
for who in B C; do start_device "$who"; done
abort_on "the restarts"

# Within about 15 s: C, the greatest id, hosts the next round and B is its member.
sync_status_until "C hosts the group again" C '.state == "hosting"' 20
peer_c="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
sync_status_until "B is connected to C" B ".state == \"connected\" and .coordinatorPeerId == \"$peer_c\"" 15
rig_expect "C leads the next round" "[$((before_round + 1)),\"$id_c\"]" "$(term_of C)"
bridge_status_until "B's recovery shows the group connected" B '.repairState == "connected"' 10
rig_expect "B follows C's round" "[$((before_round + 1)),\"$id_c\"]" "$(term_of B)"
sync_status_until "C lists B" C '(.peers | length) == 2' 10
abort_on "the recovery"

# --- B leaves the group and comes back through C by name.
bridge_ok "B stops" B stop_lan_sync
rig_expect "B's recovery is paused" true "$(jq -c .left "$(recovery_of B)")"
sync_status_until "C's members lose B" C '(.peers | length) == 1' 10
bridge_fails "a rejoin through a device of no group" SYNC_AUTH_FAILED B rejoin_lan_group "{\"deviceId\":\"$id_stranger\"}"
bridge_fails "a rejoin through a malformed id" SYNC_INVALID_PEER B rejoin_lan_group '{"deviceId":"c2c2"}'
bridge_ok "B rejoins through C" B rejoin_lan_group "{\"deviceId\":\"$id_c\"}" 30
rig_expect "the rejoin answers the discovery status, repair no longer paused" '[false,"connected"]' \
  "$(jq_of "$bridge_result" '[.repairPaused, .repairState]')"
sync_status_until "B is connected to C again" B ".state == \"connected\" and .coordinatorPeerId == \"$peer_c\"" 5
rig_expect "B's group is no longer left" false "$(jq -c .left "$(recovery_of B)")"
sync_status_until "C lists B again" C '(.peers | length) == 2' 10

for who in B C; do
  bridge_ok "$who stops" "$who" stop_lan_sync
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
