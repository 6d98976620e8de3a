#!/usr/bin/env bash
# Revocation by the host, between three `tovaline bridge` processes in namespaces a, b and c: A
# hosts and pairs with B and D (both users confirm the code each time). B forgetting D changes
# nothing for the group: no new key, B stays connected. A forgetting D gives the group a new key:
# A's remembered `secret` changes, B follows into the new room within about one interval and
# remembers the same new `secret`; D, left with the old key, is told its session expired by the
# old room and cannot join the new one (its greeting fails with SYNC_AUTH_FAILED). Then A forgets
# B, its last member: B is told its session expired within about one interval.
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

interval=3
id_a=a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0
id_b=b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1
id_d=d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3
config_of() { echo "$LAN_RIG_ROOT/homes/$1/home/.pelkaro"; }
config_a="$(config_of a/A)" config_b="$(config_of b/B)" config_d="$(config_of c/D)"

# Each device starts with a known id and trusts nobody.
for pair in "$config_a:$id_a" "$config_b:$id_b" "$config_d:$id_d"; do
  mkdir -p "${pair%:*}"
  printf '{"version":1,"id":"%s","peers":[]}' "${pair##*:}" >"${pair%:*}/lan-device-identity.json"
done

on_failure() { [ "$rig_check_failed" = 0 ] || bridge_dump; }
trap on_failure EXIT
abort_if_failed() { [ "$rig_check_failed" = 0 ] || { echo "stopped after: $1" >&2; exit 1; }; }

sync_status_until() { bridge_until "$1" "$2" get_lan_sync_status "$3" "${4:-10}"; }
sync_status() { bridge_ok "$1's sync status" "$1" get_lan_sync_status; }
secret_of() { jq -r '.room.secret // empty' "$1/lan-group-recovery.json"; }
links_of() { jq -c '.links | keys' "$1/lan-device-links.json" 2>/dev/null || echo none; }

bridge_start A a/A "$tovaline"
bridge_start B b/B "$tovaline"
bridge_start D c/D "$tovaline"
for who in A B D; do
  bridge_ok "$who switches LAN on" "$who" set_lan_sync_enabled '{"enabled":true}'
done
bridge_ok "A starts hosting" A start_lan_sync "{\"deviceName\":\"Desk A\",\"intervalSeconds\":$interval}"
abort_if_failed "the host's start"

# pair_member NAME ID: A invites the device, both users confirm the same code, and
# the device joins A's room as a member.
pair_member() {
  local name="$1" id="$2" entry
  bridge_status_until "A sees $name" A "any(.devices[]; .id == \"$id\" and .online)" 20
  sync_status A
  bridge_ok "A invites $name" A invite_lan_device \
    "$(jq -c --arg d "$id" '{deviceId: $d, deviceName: "Desk A", scope: .scope}' <<<"$bridge_result")"
  bridge_status_until "$name shows the code" "$name" \
    'any(.invitations[]; .direction == "incoming" and .phase == "pending" and .pairingCode != null)' 20
  entry="$(jq_of "$bridge_result" '[.invitations[] | select(.direction == "incoming" and .phase == "pending")][0]')"
  # The answer carries the sending rule the user saw, which must still be the device's own.
  sync_status "$name"
  bridge_ok "$name confirms the code" "$name" answer_lan_invitation \
    "$(jq -c --argjson sending "$(jq -c .scope.selection <<<"$bridge_result")" \
      '{id, accept: true, revision, pairingCode, localSending: $sending}' <<<"$entry")"
  bridge_status_until "A shows the code" A \
    "any(.invitations[]; .deviceId == \"$id\" and .direction == \"outgoing\" and .phase == \"pending\" and .pairingCode != null)" 20
  entry="$(jq_of "$bridge_result" \
    "[.invitations[] | select(.deviceId == \"$id\" and .direction == \"outgoing\" and .phase == \"pending\")][0]")"
  bridge_ok "A confirms the code for $name" A answer_lan_invitation \
    "$(jq -c '{id, accept: true, revision, pairingCode}' <<<"$entry")"
  sync_status_until "$name is connected" "$name" '.state == "connected"' 30
  abort_if_failed "the pairing with $name"
}
pair_member B "$id_b"
pair_member D "$id_d"

sync_status A
old_invitation="$(jq -r .invitation <<<"$bridge_result")"
old_secret="$(secret_of "$config_a")"
sync_status B
peer_b="$(jq -r .localPeerId <<<"$bridge_result")"
synced_b="$(jq -r .lastSyncAt <<<"$bridge_result")"
rig_expect "A remembers the room it hosts" yes "$([ -n "$old_secret" ] && echo yes || echo no)"
rig_expect "B remembers the same room" "$old_secret" "$(secret_of "$config_b")"
rig_expect "A keeps a link for each paired device" "[\"$id_b\",\"$id_d\"]" "$(links_of "$config_a")"
rig_expect "B keeps a link for A" "[\"$id_a\"]" "$(links_of "$config_b")"

# --- A member that forgets a device drops its own trust only.
bridge_ok "B forgets D" B forget_lan_device "{\"deviceId\":\"$id_d\"}"
sync_status_until "B exchanges again after its forget" B ".lastSyncAt > $synced_b" $((interval + 4))
rig_expect "B stays in the room" "[\"connected\",\"$old_invitation\",null]" \
  "$(jq_of "$bridge_result" '[.state, .invitation, .error]')"
rig_expect "B's forget did not re-key the group" "$old_secret" "$(secret_of "$config_a")"
sync_status A
rig_expect "A hosts as before" "[\"hosting\",\"$old_invitation\"]" "$(jq_of "$bridge_result" '[.state, .invitation]')"

# --- The host forgets D: a new key, B follows, D is locked out. D's own recovery stays off, so
# what the old room answers it stays in its status instead of D hosting a round of its own.
bridge_ok "D's automatic repair off" D set_lan_auto_repair '{"enabled":false}'
bridge_ok "A forgets D" A forget_lan_device "{\"deviceId\":\"$id_d\"}"
sync_status A
new_invitation="$(jq -r .invitation <<<"$bridge_result")"
new_secret="$(secret_of "$config_a")"
rig_expect "A hosts a new room" "[\"hosting\",true]" \
  "$(jq_of "$bridge_result" "[.state, (.invitation != \"$old_invitation\")]")"
rig_expect "A's secret changed" yes "$([ -n "$new_secret" ] && [ "$new_secret" != "$old_secret" ] && echo yes || echo no)"
rig_expect "A's link to D is gone" "[\"$id_b\"]" "$(links_of "$config_a")"
sync_status_until "B is connected to the new room" B \
  ".state == \"connected\" and .invitation == \"$new_invitation\"" $((interval + 4))
rig_expect "B keeps its peer id" "$peer_b" "$(jq -r .localPeerId <<<"$bridge_result")"
rig_expect "B remembers the new secret" "$new_secret" "$(secret_of "$config_b")"
sync_status_until "A lists B in the new room" A "any(.peers[]; .id == \"$peer_b\")" 5

sync_status_until "D's requests to the old room are refused" D '.error == "SYNC_SESSION_EXPIRED"' $((interval * 3 + 5))
rig_expect "D's session ended" '"disconnected"' "$(jq_of "$bridge_result" .state)"
old_key="${old_invitation##*/}"
bridge_call D join_lan_sync \
  "$(jq -nc --arg i "${new_invitation%/*}/$old_key" '{deviceName: "Desk D", invitation: $i}')" || true
rig_expect "D's join with the old key fails at the greeting" SYNC_AUTH_FAILED "${bridge_error%%:*}"

# --- The host forgets B, its one member left: nobody is handed over, yet B is told at once that
# its session expired and says so within about one interval, rather than staying "connected"
# against a closed port until its expiry.
bridge_ok "B's automatic repair off" B set_lan_auto_repair '{"enabled":false}'
bridge_ok "A forgets B" A forget_lan_device "{\"deviceId\":\"$id_b\"}"
forgot_b_at=$SECONDS
sync_status_until "B's session ends at the old room's answer" B \
  '.state == "disconnected" and .error == "SYNC_SESSION_EXPIRED"' $((interval + 3))
rig_expect "B knew within one interval and a little" yes "$([ $((SECONDS - forgot_b_at)) -le $((interval + 3)) ] && echo yes || echo no)"

for who in D B A; do
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
