#!/usr/bin/env bash
# A member's link down for longer than 3 x interval + 15 s (24 s at interval 3) ends its
# session: B, connected with a transport code in its status until then, ends "disconnected" with
# the last transport code, and A's members lose B while A goes on hosting. Skipped (77) without
# the rig or jq.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

hub_join
hub_outage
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

hub_finish
