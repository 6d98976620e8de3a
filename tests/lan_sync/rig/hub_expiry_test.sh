#!/usr/bin/env bash
# A member that falls silent expires: B, frozen with SIGSTOP, drops out of A's members once it
# has been silent for 3 x interval + 15 s (24 s at interval 3) while A goes on hosting. Thawed,
# B's next exchange is refused as expired and its session ends "disconnected" with
# SYNC_SESSION_EXPIRED; the room is still open, and B joins it again under a new peer id.
# Skipped (77) without the rig or jq.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

hub_join
invitation="$(jq -r .invitation <<<"$bridge_result")"
# Group recovery would take the expired B back into the room at once; this test watches the end.
bridge_ok "B's automatic repair off" B set_lan_auto_repair '{"enabled":false}'
bridge_ok "B's automatic connection off" B set_lan_auto_connect '{"enabled":false}'
sync_status B
old_b="$hub_peer_b"

pid_b="${bridge_pid[B]}"
rig_expect "the pid is B's program" tovaline "$(cat "/proc/$pid_b/comm")"
# Frozen just after an exchange, B holds no exchange half done: the next one, after the thaw,
# meets the room that has expired it.
synced="$(jq_of "$bridge_result" .lastSyncAt)"
sync_status_until "B exchanges again" B ".lastSyncAt != $synced" $((hub_interval + 3))
kill -STOP "$pid_b"
# The window (24 s), a host round (3 s) and some slack.
sync_status_until "A's members lose the frozen B" A "($(a_lists_b)) | not" 32
rig_expect "A hosts on alone" "[\"hosting\",[\"$hub_peer_a\"],null]" \
  "$(jq_of "$bridge_result" '[.state, (.peers | map(.id)), .error]')"
kill -CONT "$pid_b"
hp_abort "the expiry"

sync_status_until "B's session ends" B '.state != "connected"' 10
rig_expect "B: disconnected, expired, out of the room" '["disconnected","SYNC_SESSION_EXPIRED",[],null]' \
  "$(jq_of "$bridge_result" '[.state, .error, .peers, .coordinatorPeerId]')"
rig_expect "the window hears of the end" '["disconnected","SYNC_SESSION_EXPIRED"]' \
  "$(bridge_events B lan-sync-status '[.state, .error]' | tail -n 1)"
sync_status A
rig_expect "A still hosts alone" "[\"hosting\",[\"$hub_peer_a\"],null]" \
  "$(jq_of "$bridge_result" '[.state, (.peers | map(.id)), .error]')"

# The ended session left nothing behind: B joins the same room again.
bridge_ok "B joins again" B join_lan_sync "$(jq -nc --arg i "$invitation" '{deviceName: "Desk B", invitation: $i}')"
new_b="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
rig_expect "B is connected again under a new peer id" '["connected",true,null]' \
  "$(jq_of "$bridge_result" "[.state, (.localPeerId != \"$old_b\" and .localPeerId != null), .error]")"
sync_status_until "A lists B again" A "any(.peers[]; .id == \"$new_b\" and .name == \"Desk B\")"

hub_finish
