#!/usr/bin/env bash
# A group hosted through an invitation after an earlier stop is remembered: P (namespace a)
# invites Q (b) and both confirm the code; P stops sync, which marks its group left; P then invites
# R (c) and both confirm. P's recovery file must hold the new room, no longer left, with the secret
# R holds, and the two must come to remember each other. R, killed and started again, must come
# back as P's member, not as the host of a copy of the room of its own.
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

# R has the greatest id: a restarted R that finds no host for its room would host it itself.
declare -A device_id=([P]=a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0 [Q]=b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1
  [R]=c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2)
declare -A namespace=([P]=a [Q]=b [R]=c)
config_of() { echo "$LAN_RIG_ROOT/homes/${namespace[$1]}/$1/home/.pelkaro"; }
recovery_of() { echo "$(config_of "$1")/lan-group-recovery.json"; }
members_of() { jq -c '[.room.members | keys[]] | sort' "$(recovery_of "$1")" 2>/dev/null || echo none; }
secret_of() { jq -r '.room.secret // "none"' "$(recovery_of "$1")" 2>/dev/null || echo none; }
left_of() { jq -c '.left' "$(recovery_of "$1")" 2>/dev/null || echo none; }

on_failure() { [ "$rig_check_failed" = 0 ] || bridge_dump; }
trap on_failure EXIT
abort_on() { [ "$rig_check_failed" = 0 ] || { echo "stopped after: $1" >&2; exit 1; }; }

for who in P Q R; do
  mkdir -p "$(config_of "$who")"
  printf '{"version":1,"id":"%s","peers":[]}' "${device_id[$who]}" >"$(config_of "$who")/lan-device-identity.json"
done

start_device() {
  bridge_start "$1" "${namespace[$1]}/$1" "$tovaline"
  bridge_ok "$1's name" "$1" rename_lan_device "{\"deviceName\":\"Desk $1\"}"
}
sync_status_until() { bridge_until "$1" "$2" get_lan_sync_status "$3" "${4:-10}"; }
available() { echo "any(.devices[]; .id == \"$1\" and .online and .availability == \"available\")"; }

for who in P Q R; do
  start_device "$who"
  bridge_ok "$who switches LAN on" "$who" set_lan_sync_enabled '{"enabled":true}'
done
abort_on "the launches"
bridge_ok "P's sync status" P get_lan_sync_status
scope_p="$(jq_of "$bridge_result" .scope)"

# pair NAME: P invites NAME, both confirm the code they are shown, and NAME ends up connected.
pair() {
  local who="$1" id="${device_id[$1]}" entry code revision_p revision_x args
  bridge_status_until "P sees $who available" P "$(available "$id")" 20
  bridge_ok "P invites $who" P invite_lan_device \
    "$(jq -nc --arg d "$id" --argjson s "$scope_p" '{deviceId: $d, deviceName: "Desk P", scope: $s}')"
  entry="$(jq_of "$bridge_result" "[.invitations[] | select(.deviceId == \"$id\" and .direction == \"outgoing\")
    | select(.phase | IN(\"sending\", \"pending\", \"accepted\", \"connecting\")) | .id][0]" | jq -r .)"
  local pending="any(.invitations[]; .id == \"$entry\" and .phase == \"pending\" and .pairingCode != null)"
  local pick="[.invitations[] | select(.id == \"$entry\") | [.revision, .pairingCode]][0]"
  bridge_status_until "$who shows P's offer" "$who" "$pending" 15
  code="$(jq_of "$bridge_result" "$pick" | jq -r '.[1]')"
  revision_x="$(jq_of "$bridge_result" "$pick" | jq '.[0]')"
  bridge_status_until "P shows the code" P "$pending" 15
  revision_p="$(jq_of "$bridge_result" "$pick" | jq '.[0]')"
  rig_expect "P and $who show the same code" "$code" "$(jq_of "$bridge_result" "$pick" | jq -r '.[1]')"
  for side in "$who:$revision_x" "P:$revision_p"; do
    bridge_ok "${side%%:*}'s sync status" "${side%%:*}" get_lan_sync_status
    args="$(jq -nc --arg i "$entry" --arg c "$code" --argjson r "${side#*:}" \
      --argjson s "$(jq_of "$bridge_result" .scope.selection)" \
      '{id: $i, accept: true, pairingCode: $c, revision: $r, localSending: $s}')"
    bridge_ok "${side%%:*} confirms" "${side%%:*}" answer_lan_invitation "$args"
  done
  sync_status_until "$who is connected" "$who" '.state == "connected"' 20
}

# --- P invites Q; then P stops, and its group is marked left.
pair Q
abort_on "the first pairing"
bridge_ok "P stops" P stop_lan_sync
rig_expect "P's group is left after the stop" true "$(left_of P)"
old_secret="$(secret_of P)"

# --- P invites R: the new group is P's remembered group.
pair R
abort_on "the second pairing"
sync_status_until "P hosts R" P ".state == \"hosting\" and any(.peers[]; .name == \"Desk R\")" 10
peer_p="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
rig_expect "P's group is no longer left" false "$(left_of P)"
rig_expect "P remembers the new room, R's" "$(secret_of R)" "$(secret_of P)"
rig_expect "the new room is not the old one" yes "$([ "$(secret_of P)" != "$old_secret" ] && echo yes || echo no)"

# The recovery workers trade views every 2 s: P and R come to remember each other.
pr="$(jq -nc --arg p "${device_id[P]}" --arg r "${device_id[R]}" '[$p, $r]')"
end=$((SECONDS + 20))
until { [ "$(members_of P)" = "$pr" ] && [ "$(members_of R)" = "$pr" ]; } || [ "$SECONDS" -ge "$end" ]; do sleep 0.2; done
for who in P R; do rig_expect "$who remembers P and R" "$pr" "$(members_of "$who")"; done
abort_on "learning the group"

# --- R is killed and started again: it comes back as P's member.
bridge_end R KILL
bridge_start R c/R "$tovaline"
sync_status_until "R is P's member again" R ".state == \"connected\" and .coordinatorPeerId == \"$peer_p\"" 30
sync_status_until "P lists R again" P "any(.peers[]; .name == \"Desk R\")" 10
# Watched for a while longer: R never turns to hosting a room of its own.
end=$((SECONDS + 8))
while [ "$SECONDS" -lt "$end" ]; do
  bridge_ok "R's sync status" R get_lan_sync_status
  rig_expect "R stays P's member" "[\"connected\",\"$peer_p\"]" "$(jq_of "$bridge_result" '[.state, .coordinatorPeerId]')"
  [ "$rig_check_failed" = 0 ] || break
  sleep 1
done
rig_expect "R still remembers P's room" "$(secret_of P)" "$(secret_of R)"

for who in R Q P; do
  bridge_ok "$who stops" "$who" stop_lan_sync
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
