#!/usr/bin/env bash
# Pairing through the real commands: A in namespace a invites B in namespace b, and a scripted
# invited device (lan_peer pairing-responder in c, advertised by zeroconf) that answers every
# offer "accepted" at once. No grant leaves A before A's own user confirmed the code: B's
# acceptance alone, a wrong code on A and the scripted device's instant acceptance all end without
# a grant (both of A's and B's entries expire after 60 s, B is never connected); when both users
# confirm the same code, B is connected in A's room, each identity file lists the other and both
# recovery files hold the same room secret.
# Skipped (77) without the rig, jq or the system's python3-zeroconf.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
lan_peer="$1"
tovaline="${TOVALINE_EXE:-$(dirname "$1")/tovaline}"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  command -v jq >/dev/null || { echo "SKIP: jq is not installed" >&2; exit 77; }
  "$python" -c "import zeroconf" 2>/dev/null ||
    { echo "SKIP: $python has no zeroconf module (scripts/setup.sh installs python3-zeroconf)" >&2; exit 77; }
  [ -x "$tovaline" ] || { echo "FAIL: no tovaline executable at $tovaline (build the tovaline target)" >&2; exit 1; }
  TOVALINE_EXE="$tovaline" bash "$here/../../support/lan_netns.sh" --namespaces 3 -- bash "$0" "$@"
  exit
fi

. "$here/rig_checks.sh"
. "$here/bridge_rig.sh"
zeroconf_peer="$here/../../support/zeroconf_peer.py"
service_type=_tovaline-sync._tcp.local.
id_a=a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0
id_b=b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1
id_t=c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3
config_a="$LAN_RIG_ROOT/homes/a/A/home/.pelkaro"
config_b="$LAN_RIG_ROOT/homes/b/B/home/.pelkaro"
responder_log="$LAN_RIG_ROOT/responder.log"
responder_port=45001

mkdir -p "$config_a" "$config_b"
printf '{"version":1,"id":"%s","peers":[]}' "$id_a" >"$config_a/lan-device-identity.json"
printf '{"version":1,"id":"%s","peers":[]}' "$id_b" >"$config_b/lan-device-identity.json"

on_failure() {
  [ "$rig_check_failed" = 0 ] || { bridge_dump; echo "== responder" >&2; cat "$responder_log" >&2 || true; }
}
trap on_failure EXIT

# The scripted invited device and its advertisement (an idle device of the current protocols).
rig_start c/T "$LAN_RIG_ROOT/responder.ready" "$lan_peer" pairing-responder \
  --listen "$LAN_RIG_IPV4_c:$responder_port" --device-id "$id_t" --log "$responder_log"
txt=()
for kv in recovery_protocol=1 recovery_port=0 "id=$id_t" protocol=1 content_protocol=15 "name=Script box" \
  platform=linux state=stopped room= peer= pairing_protocol=2; do
  txt+=(--txt "$kv")
done
rig_background "$LAN_RIG_SCRIPT" exec c/zc -- "$python" "$zeroconf_peer" --type "$service_type" \
  --register "$id_t" --port "$responder_port" --host "tovaline-$id_t.local." --address "$LAN_RIG_IPV4_c" \
  "${txt[@]}" --ready "$LAN_RIG_ROOT/zc.ready" >"$LAN_RIG_ROOT/zc.out" 2>&1

bridge_start A a/A "$tovaline"
bridge_start B b/B "$tovaline"
bridge_ok "B's name" B rename_lan_device '{"deviceName":"Desk B"}'
for who in A B; do bridge_ok "$who switches LAN on" "$who" set_lan_sync_enabled '{"enabled":true}'; done
available() { echo "any(.devices[]; .id == \"$1\" and .online and .availability == \"available\")"; }
bridge_status_until "A lists B and the scripted device" A "$(available "$id_b") and $(available "$id_t")" 15
bridge_ok "A's sync status" A get_lan_sync_status
scope_a="$(jq_of "$bridge_result" .scope)"

# invite NAME DEVICE: A invites DEVICE; the new outgoing entry's id lands in `invited`.
invite() {
  bridge_ok "A invites $1" A invite_lan_device \
    "$(jq -nc --arg d "$2" --argjson s "$scope_a" '{deviceId: $d, deviceName: "Desk A", scope: $s}')"
  invited="$(jq_of "$bridge_result" "[.invitations[] | select(.deviceId == \"$2\" and .direction == \"outgoing\")
    | select(.phase | IN(\"sending\", \"pending\", \"accepted\", \"connecting\")) | .id][0]" | jq -r .)"
}
# entry_of STATUS ID: [direction, phase, revision, pairingCode] of one invitation, or null.
entry_of() { jq_of "$1" "[.invitations[] | select(.id == \"$2\") | [.direction, .phase, .revision, .pairingCode]][0]"; }
pending_with_code() { echo "any(.invitations[]; .id == \"$1\" and .phase == \"pending\" and .pairingCode != null)"; }
# answer WHAT NAME ID CODE REVISION [FAILURE_CODE]: NAME confirms CODE for the entry ID, naming its
# sending rule in force; the call must succeed, or fail with FAILURE_CODE when one is given.
answer() {
  local what="$1" name="$2" args
  bridge_ok "$name's sync status" "$name" get_lan_sync_status
  args="$(jq -nc --arg i "$3" --arg c "$4" --argjson r "$5" --argjson s "$(jq_of "$bridge_result" .scope.selection)" \
    '{id: $i, accept: true, pairingCode: $c, revision: $r, localSending: $s}')"
  if [ -n "${6:-}" ]; then
    bridge_fails "$what" "$6" "$name" answer_lan_invitation "$args"
  else
    bridge_ok "$what" "$name" answer_lan_invitation "$args"
  fi
}
never_connected() {
  bridge_ok "B's sync status" B get_lan_sync_status
  rig_expect "$1: B is not connected" no "$([ "$(jq -r .state <<<"$bridge_result")" = connected ] && echo yes || echo no)"
}

# --- 1. B accepts, A confirms a wrong code and then nothing: no grant, both entries expire.
invite B "$id_b"
out_b="$invited"
rig_expect "A's entry of B" yes "$([[ "$out_b" =~ ^[0-9a-f]{32}$ ]] && echo yes || echo "$out_b")"
invite "the scripted device" "$id_t"
out_t="$invited"
started=$SECONDS
bridge_status_until "B shows A's offer with its code" B \
  "any(.invitations[]; .id == \"$out_b\" and .direction == \"incoming\" and .phase == \"pending\" and .pairingCode != null)" 10
entry_b="$(entry_of "$bridge_result" "$out_b")"
bridge_status_until "A shows the code of its invitation too" A "$(pending_with_code "$out_b")" 10
entry_a="$(entry_of "$bridge_result" "$out_b")"
code="$(jq -r '.[3]' <<<"$entry_b")"
rig_expect "a six-digit code" yes "$([[ "$code" =~ ^[0-9]{6}$ ]] && echo yes || echo "$code")"
rig_expect "both sides show the same code" "$code" "$(jq -r '.[3]' <<<"$entry_a")"

answer "B accepts" B "$out_b" "$code" "$(jq '.[2]' <<<"$entry_b")"
rig_expect "B's entry is accepted" '"accepted"' "$(jq_of "$(entry_of "$bridge_result" "$out_b")" '.[1]')"
wrong="$(printf '%06d' $(((10#$code + 1) % 1000000)))"
answer "A confirms a wrong code" A "$out_b" "$wrong" "$(jq '.[2]' <<<"$entry_a")" SYNC_PAIR_OFFER_CHANGED
bridge_ok "A's status" A get_lan_discovery_status
rig_expect "A's entry stays pending" '"pending"' "$(jq_of "$(entry_of "$bridge_result" "$out_b")" '.[1]')"

# The scripted device accepted at once: A keeps offering and never grants.
end=$((SECONDS + 10))
until [ "$(grep -c '"event":"offer"' "$responder_log" || true)" -ge 3 ] || [ "$SECONDS" -ge "$end" ]; do sleep 0.1; done
rig_expect "the scripted device hears offer after offer" yes \
  "$([ "$(grep -c '"event":"offer"' "$responder_log" || true)" -ge 3 ] && echo yes || echo no)"
rig_expect "the scripted device's handshake names A and the invitation" "[\"$id_a\",\"$out_t\"]" \
  "$(jq -sc '[.[] | select(.event == "handshake")][0] | [.peer, .invitation]' "$responder_log")"
bridge_ok "A's status" A get_lan_discovery_status
rig_expect "A's entry of the scripted device stays pending" '"pending"' "$(jq_of "$(entry_of "$bridge_result" "$out_t")" '.[1]')"
rig_expect "A shows the code the scripted device derived" \
  "$(jq -sc '[.[] | select(.event == "handshake")][0].code' "$responder_log")" \
  "$(jq_of "$(entry_of "$bridge_result" "$out_t")" '.[3]')"
never_connected "while A has not confirmed"

# Nobody on A confirms: the 60 s run out on both sides.
bridge_status_until "A's entries end" A \
  "([.invitations[] | select(.id == \"$out_b\" or .id == \"$out_t\") | .phase] | all(IN(\"sending\", \"pending\", \"accepted\", \"connecting\") | not))" \
  $((started + 70 - SECONDS))
rig_expect "A's entries expired" '["expired","expired"]' \
  "$(jq_of "$bridge_result" "[.invitations[] | select(.id == \"$out_b\" or .id == \"$out_t\") | .phase]")"
# B's side ends when A's conversation does (its connection's minute runs out, or the entry's).
bridge_status_until "B's entry ends" B \
  "any(.invitations[]; .id == \"$out_b\" and (.phase | IN(\"sending\", \"pending\", \"accepted\", \"connecting\") | not))" 5
rig_expect "B's entry ended without a connection" yes \
  "$(jq -r "[.invitations[] | select(.id == \"$out_b\") | .phase][0] | if IN(\"expired\", \"interrupted\", \"cancelled\") then \"yes\" else . end" <<<"$bridge_result")"
rig_expect "the expiry took the whole minute" yes "$([ $((SECONDS - started)) -ge 58 ] && echo yes || echo "$((SECONDS - started)) s")"
never_connected "after the expiry"
rig_expect "the scripted device never received a grant" 0 "$(grep -c '"event":"grant"' "$responder_log" || true)"
rig_expect "nothing was trusted" '[[],[]]' \
  "$(jq -sc 'map(.peers)' "$config_a/lan-device-identity.json" "$config_b/lan-device-identity.json")"

# --- 2. Both confirm the same code: B joins A's room and each trusts the other.
invite B "$id_b"
out_b="$invited"
bridge_status_until "B shows the new offer" B "$(pending_with_code "$out_b")" 10
entry_b="$(entry_of "$bridge_result" "$out_b")"
code="$(jq -r '.[3]' <<<"$entry_b")"
bridge_status_until "A shows its code" A "$(pending_with_code "$out_b")" 10
entry_a="$(entry_of "$bridge_result" "$out_b")"
rig_expect "the same code again on both sides" "$code" "$(jq -r '.[3]' <<<"$entry_a")"
answer "B accepts" B "$out_b" "$code" "$(jq '.[2]' <<<"$entry_b")"
answer "A confirms" A "$out_b" "$code" "$(jq '.[2]' <<<"$entry_a")"
bridge_until "B is connected" B get_lan_sync_status '.state == "connected"' 20
bridge_status_until "B's entry is connected" B "any(.invitations[]; .id == \"$out_b\" and .phase == \"connected\")" 10
bridge_status_until "A's entry is connected" A "any(.invitations[]; .id == \"$out_b\" and .phase == \"connected\")" 10
rig_expect "A trusts B" "[\"$id_b\"]" "$(jq -c '[.peers[].id]' "$config_a/lan-device-identity.json")"
rig_expect "B trusts A" "[\"$id_a\"]" "$(jq -c '[.peers[].id]' "$config_b/lan-device-identity.json")"
secret_a="$(jq -r '.room.secret // empty' "$config_a/lan-group-recovery.json" 2>/dev/null || true)"
secret_b="$(jq -r '.room.secret // empty' "$config_b/lan-group-recovery.json" 2>/dev/null || true)"
rig_expect "A remembers the room" yes "$([ -n "$secret_a" ] && echo yes || echo no)"
rig_expect "both recovery files hold the same secret" "$secret_a" "$secret_b"
rig_expect "the scripted device still never received a grant" 0 "$(grep -c '"event":"grant"' "$responder_log" || true)"

for who in B A; do
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
