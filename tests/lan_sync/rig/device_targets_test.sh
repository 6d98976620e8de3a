#!/usr/bin/env bash
# The device-transfer editor's recipients through the real commands in a running room: A in
# namespace a hosts, B in namespace b joins. Each side reads and stores its targets under its own
# local peer id; a device that is not in the room is refused before anything is stored; the other
# side's peer id, or no session at all, is an expired session. Skipped (77) without the rig or jq.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

select_text="Select at least one currently connected device ID; never fall back to all devices"

# targets NAME PEER: NAME's stored targets for PEER, in bridge_result.
targets() { bridge_call "$1" get_device_transfer_targets "$(jq -nc --arg p "$2" '{localPeerId: $p}')" || true; }

# set_args PEER TARGET_JSON REVISION VERSION
set_args() {
  jq -nc --arg p "$1" --argjson t "$2" --argjson r "$3" --argjson v "$4" \
    '{localPeerId: $p, target: $t, revision: $r, automationVersion: $v}'
}

# version_of NAME: the automation version NAME's settings snapshot shows, in version (not in a
# command substitution: the bridge's call counter lives in this shell).
version=""
version_of() {
  bridge_ok "$1's settings" "$1" get_device_transfer_settings
  version="$(jq -r '.automationVersion' <<<"$bridge_result")"
}

# Before any session neither side has a local peer id.
bridge_start A a/A "$hp_tovaline"
targets A "anyone"
rig_expect "no session: expired" SYNC_SESSION_EXPIRED "$bridge_error"
bridge_end A

hub_join
version_of A
version_a="$version"
version_of B
version_b="$version"
hp_abort "the settings snapshots"

# --- The host.
targets A "$hub_peer_a"
rig_expect "A starts with all devices" '{"target":{"mode":"all"},"revision":0}' "$bridge_result"
only_b="$(jq -nc --arg b "$hub_peer_b" '{mode: "selected", deviceIds: [$b]}')"
bridge_ok "A chooses B" A set_device_transfer_targets "$(set_args "$hub_peer_a" "$only_b" 1 "$version_a")"
rig_expect "the answer is null" null "$bridge_result"
targets A "$hub_peer_a"
rig_expect "A shows B chosen" "{\"target\":$only_b,\"revision\":1}" "$bridge_result"

gone='{"mode":"selected","deviceIds":["0000000000000000000000000000dead"]}'
bridge_fails "a device not in the room" "$select_text" A set_device_transfer_targets \
  "$(set_args "$hub_peer_a" "$gone" 2 "$version_a")"
both="$(jq -nc --arg b "$hub_peer_b" '{mode: "selected", deviceIds: [$b, "0000000000000000000000000000dead"]}')"
bridge_fails "one of two not in the room" "$select_text" A set_device_transfer_targets \
  "$(set_args "$hub_peer_a" "$both" 2 "$version_a")"
self_only="$(jq -nc --arg a "$hub_peer_a" '{mode: "selected", deviceIds: [$a]}')"
bridge_fails "the host itself" "$select_text" A set_device_transfer_targets \
  "$(set_args "$hub_peer_a" "$self_only" 2 "$version_a")"
bridge_fails "a stale automation version" TRANSFER_INPUT_CHANGED A set_device_transfer_targets \
  "$(set_args "$hub_peer_a" '{"mode":"all"}' 2 "$((version_a + 1))")"
targets A "$hub_peer_a"
rig_expect "the refusals stored nothing" "{\"target\":$only_b,\"revision\":1}" "$bridge_result"

# The other device's peer id is not this session's.
bridge_fails "A with B's peer id: get" SYNC_SESSION_EXPIRED A get_device_transfer_targets \
  "$(jq -nc --arg p "$hub_peer_b" '{localPeerId: $p}')"
bridge_fails "A with B's peer id: set" SYNC_SESSION_EXPIRED A set_device_transfer_targets \
  "$(set_args "$hub_peer_b" '{"mode":"all"}' 5 "$version_a")"

# --- The member: the host is its one connected device.
targets B "$hub_peer_b"
rig_expect "B starts with all devices" '{"target":{"mode":"all"},"revision":0}' "$bridge_result"
only_a="$(jq -nc --arg a "$hub_peer_a" '{mode: "selected", deviceIds: [$a]}')"
bridge_ok "B chooses A" B set_device_transfer_targets "$(set_args "$hub_peer_b" "$only_a" 3 "$version_b")"
bridge_fails "B chooses itself" "$select_text" B set_device_transfer_targets \
  "$(set_args "$hub_peer_b" "$(jq -nc --arg b "$hub_peer_b" '{mode: "selected", deviceIds: [$b]}')" 4 "$version_b")"
targets B "$hub_peer_b"
rig_expect "B shows A chosen" "{\"target\":$only_a,\"revision\":3}" "$bridge_result"
# Each side keeps its own choice.
targets A "$hub_peer_a"
rig_expect "A still shows B chosen" "{\"target\":$only_b,\"revision\":1}" "$bridge_result"

# --- B leaves: its old peer id no longer names a session.
bridge_ok "B stops" B stop_lan_sync
targets B "$hub_peer_b"
rig_expect "B after leaving: expired" SYNC_SESSION_EXPIRED "$bridge_error"
bridge_end B
rig_expect "B ends when its input closes" 0 "$bridge_exit"
bridge_ok "A stops" A stop_lan_sync
bridge_end A
rig_expect "A ends when its input closes" 0 "$bridge_exit"
rig_done
