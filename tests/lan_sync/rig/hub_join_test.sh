#!/usr/bin/env bash
# A LAN sync room between two devices through the real commands: A in namespace a hosts, B in
# namespace b joins A's invitation. Both statuses show the same room (host, members by name,
# interval, switches); an interval change on A reaches B with B's next exchange, an interval the
# room cannot take is refused and changes nothing, a switch changed on either side reaches the
# other; B's stop takes B out of A's members; joins under another key, to a closed port, to an
# address off the LAN or of a malformed invitation are refused and change nothing; A's stop ends
# the room. Skipped (77) without the rig or jq.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

hub_join

# --- Both sides show one room.
sync_status A
status_a="$bridge_result"
room="\"$hub_peer_a\",3,$(jq -nc --arg a "$hub_peer_a" --arg b "$hub_peer_b" '[[$a, "Desk A"], [$b, "Desk B"]] | sort_by(.[0])')]"
rig_expect "A's room" "[\"hosting\",$room" "$(room_of "$status_a")"
rig_expect "A's own peer" "[\"Desk A\",\"$hub_peer_a\",null]" "$(jq_of "$status_a" '[.deviceName, .localPeerId, .error]')"
sync_status B
status_b="$bridge_result"
rig_expect "B's room" "[\"connected\",$room" "$(room_of "$status_b")"
rig_expect "B's own peer" "[\"Desk B\",\"$hub_peer_b\",null]" "$(jq_of "$status_b" '[.deviceName, .localPeerId, .error]')"
rig_expect "B shows the invitation it joined" "$(jq_of "$status_a" .invitation)" "$(jq_of "$status_b" .invitation)"
rig_expect "B has A's switches" "$(switches_of "$status_a")" "$(switches_of "$status_b")"
rig_expect "the two peer ids differ" yes "$([ "$hub_peer_a" != "$hub_peer_b" ] && echo yes || echo no)"

# --- A switch changed on either side becomes the room's: the other side follows.
bridge_ok "A turns images off" A set_lan_sync_scope '{"scope":{"images":false}}'
rig_expect "A's reply shows the switch" false "$(jq_of "$bridge_result" .scope.images)"
sync_status_until "B follows A's switch" B '.scope.images == false' $((hub_interval + 3))
bridge_ok "B turns pasted texts off" B set_lan_sync_scope '{"scope":{"pasteText":false}}'
rig_expect "B's reply shows the switch" false "$(jq_of "$bridge_result" .scope.pasteText)"
sync_status_until "A follows B's switch" A '.scope.pasteText == false' $((hub_interval + 3))
status_a="$bridge_result"
sync_status B
rig_expect "both show the same switches again" "$(switches_of "$status_a")" "$(switches_of "$bridge_result")"

# --- The interval: one the room cannot take is refused; a good one reaches B with its next exchange.
bridge_fails "an interval of 4 s" SYNC_INVALID_INTERVAL A set_lan_sync_interval '{"intervalSeconds":4}'
sync_status A
rig_expect "the refused interval changed nothing" '[3,null]' "$(jq_of "$bridge_result" '[.intervalSeconds, .error]')"
bridge_ok "A's interval to 5 s" A set_lan_sync_interval '{"intervalSeconds":5}'
rig_expect "A's reply shows the new interval" 5 "$(jq_of "$bridge_result" .intervalSeconds)"
# B asks every 3 s: the next exchange brings the room's new interval.
sync_status_until "B follows the interval" B '.intervalSeconds == 5' $((hub_interval + 3))
rig_expect "B is still connected in the same room" "[\"connected\",\"$hub_peer_a\",2,null]" \
  "$(jq_of "$bridge_result" '[.state, .coordinatorPeerId, (.peers | length), .error]')"

# --- B leaves: A's members lose B at once (the leave), A goes on hosting.
bridge_ok "B stops" B stop_lan_sync
rig_expect "B's reply: stopped, no room" '["stopped",[],null,null]' \
  "$(jq_of "$bridge_result" '[.state, .peers, .coordinatorPeerId, .error]')"
sync_status_until "A's members lose B" A "($(a_lists_b)) | not" 3
rig_expect "A hosts alone" "[\"hosting\",[[\"$hub_peer_a\",\"Desk A\"]],null]" \
  "$(jq_of "$bridge_result" '[.state, (.peers | map([.id, .name])), .error]')"
rig_expect "A's window hears that B left" "[[\"$hub_peer_a\",\"Desk A\"]]" \
  "$(bridge_events A lan-sync-status '.peers | map([.id, .name])' | tail -n 1)"
sync_status B
rig_expect "B stays stopped" '["stopped",null]' "$(jq_of "$bridge_result" '[.state, .error]')"

# --- Joins A refuses or cannot hear change nothing on either side.
invitation="$(jq -r .invitation <<<"$status_a")"
address="${invitation%/*}"
key="${invitation##*/}"
other_key="$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')"
# invitation | the refusal's code (the leading word of the error)
bad_joins=(
  "$address/$other_key|SYNC_AUTH_FAILED"
  "${address%:*}:1/$key|SYNC_JOIN_CONNECT_FAILED"
  "${invitation%%://*}://203.0.113.9:${address##*:}/$key|SYNC_ADDRESS_NOT_LOCAL"
  "not an invitation|SYNC_INVALID_INVITATION"
)
for row in "${bad_joins[@]}"; do
  text="${row%|*}" code="${row##*|}"
  bridge_call B join_lan_sync "$(jq -nc --arg i "$text" '{deviceName: "Desk B", invitation: $i}')" || continue
  rig_expect "a join of '$text'" "$code" "${bridge_error%%:*}"
  sync_status B
  rig_expect "after '$text' B stays stopped" '["stopped",[],null]' "$(jq_of "$bridge_result" '[.state, .peers, .coordinatorPeerId]')"
done
sync_status A
rig_expect "A's room has not changed" "[\"hosting\",[\"$hub_peer_a\"]]" "$(jq_of "$bridge_result" '[.state, (.peers | map(.id))]')"

# --- A ends the room.
bridge_ok "A stops" A stop_lan_sync
rig_expect "A's reply: stopped" '["stopped",[],null]' "$(jq_of "$bridge_result" '[.state, .peers, .error]')"
for who in A B; do
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
