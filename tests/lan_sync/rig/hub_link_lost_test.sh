#!/usr/bin/env bash
# A member's link down for longer than 3 x interval + 15 s (24 s at interval 3) ends its
# session: B, connected with a transport code in its status until then, ends "disconnected" with
# the last transport code, and A's members lose B while A goes on hosting. Skipped (77) without
# the rig or jq.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

hub_join
sync_status_until "B shows both members" B "(.peers | length) == 2"

link_b down
sync_status_until "B's exchanges fail" B '.error != null' 8
rig_expect "B rides the outage out as connected" '"connected"' "$(jq_of "$bridge_result" .state)"
# The window, one retry pause and some slack.
sync_status_until "B's session ends" B '.state != "connected"' 32
error_b="$(jq -r '.error // empty' <<<"$bridge_result")"
rig_expect "B: disconnected, out of the room" '["disconnected",[],null]' \
  "$(jq_of "$bridge_result" '[.state, .peers, .coordinatorPeerId]')"
rig_expect "B ends with the last transport code" yes "$(is_transport_code "$error_b" && echo yes || echo "$error_b")"
rig_expect "the window hears of the end" "[\"disconnected\",\"$error_b\"]" \
  "$(bridge_events B lan-sync-status '[.state, .error]' | tail -n 1)"
sync_status_until "A's members lose B" A "($(a_lists_b)) | not" 5
rig_expect "A hosts on alone" "[\"hosting\",[\"$hub_peer_a\"],null]" \
  "$(jq_of "$bridge_result" '[.state, (.peers | map(.id)), .error]')"
link_b up

for who in B A; do
  bridge_ok "$who stops" "$who" stop_lan_sync
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
