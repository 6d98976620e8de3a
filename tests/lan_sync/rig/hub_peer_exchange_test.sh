#!/usr/bin/env bash
# Exchanges over the wire against a hosted room: the sequence and cursor rules (a refused exchange
# uses no sequence and queues nothing), a repeated exchange answered as before without queueing
# its changes again (the other member receives them once), and a member that joined after the
# sender's previous exchange not sent the sender's new records.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/hub_peer_rig.sh"

hp_room exchanged
join_cursor="$(hp_state B .cursor)"

# --- Sequence and cursor: each refused, none uses B's sequence or queues B's two changes.
room_cursor="$(hp_state C .cursor)"
while IFS='|' read -r what step code; do
  hp_error_is "B: $what" B b/B "$step" "$code"
done <<EOF
a sequence that skips one|exchange new=2 sequence=3|SYNC_INVALID_SEQUENCE
sequence 0|exchange new=2 sequence=0|SYNC_INVALID_SEQUENCE
a cursor past the room's last event|exchange new=2 cursor=$((room_cursor + 1000))|SYNC_INVALID_SEQUENCE
an exchange under a peer id the room does not know|exchange new=2 peer=0123456789abcdef0123456789abcdef|SYNC_SESSION_EXPIRED
EOF
rig_expect "the refusals used no sequence" 1 "$(hp_state B .sequence)"
# B's last sequence again, now with changes: the earlier answer, the changes not taken.
hp_expect "B: its last sequence again with new changes" B b/B 'exchange new=2 sequence=1' '[.error, .events]' '[null,0]'
hp_expect "C: nothing of the refused exchanges was queued" C c/C 'exchange' '[.error, .events]' '[null,0]'

# --- A repeated exchange: the same answer, its changes queued once.
hp_step B b/B 'exchange new=3'
first="$hp_line"
rig_expect "B's three changes are accepted" '[null,2]' "$(hp_of '[.error, .sequence]')"
sent_keys="$(jq -c '.lastExchange.changes | map(.key)' "$hp_members/B.json")"
hp_step B b/B 'repeat'
rig_expect "the repeat gets the same answer" "$(jq -c 'del(.step)' <<<"$first")" "$(hp_of 'del(.step)')"
hp_step B b/B 'repeat'
rig_expect "a second repeat gets it again" "$(jq -c 'del(.step)' <<<"$first")" "$(hp_of 'del(.step)')"
hp_expect "C receives the three changes" C c/C 'exchange' '.eventKeys' "$sent_keys"
hp_expect "C receives nothing more" C c/C 'exchange' '[.error, .events]' '[null,0]'
# The repeat left B where the first answer did: the next sequence goes on from it.
hp_error_is "B's next exchange after the repeats" B b/B 'exchange' null
rig_expect "B's sequence" 3 "$(hp_state B .sequence)"

# --- Cursor rules once B's cursor has moved on: C's change moves it, an older cursor is refused.
hp_error_is "C sends one change" C c/C 'exchange new=1' null
c_key="$(jq -r '.lastExchange.changes[0].key' "$hp_members/C.json")"
hp_expect "B receives C's change" B b/B 'exchange' '.eventKeys' "[\"$c_key\"]"
hp_error_is "B takes the cursor of that answer" B b/B 'exchange' null
hp_error_is "B: a cursor older than its last" B b/B "exchange cursor=$join_cursor" SYNC_INVALID_SEQUENCE
hp_error_is "B: a sequence used before its last" B b/B 'exchange sequence=1' SYNC_INVALID_SEQUENCE
hp_error_is "B: its current cursor still passes" B b/B 'exchange' null

# --- D joins after B's last exchange: B's next records reach C and D alike.
hp_error_is "D joins" D b/D 'join name=D' null
hp_error_is "D's first exchange" D b/D 'exchange' null
hp_step B b/B 'exchange new=1'
before_d="$(jq -c '.lastExchange.changes | map(.key)' "$hp_members/B.json")"
hp_step B b/B 'exchange new=1'
after_d="$(jq -c '.lastExchange.changes | map(.key)' "$hp_members/B.json")"
hp_expect "C receives both of B's records" C c/C 'exchange' '.eventKeys' "$(jq -nc "$before_d + $after_d")"
hp_expect "D receives both of B's records" D b/D 'exchange' '.eventKeys' "$(jq -nc "$before_d + $after_d")"

# The room never lost anybody on the way.
bridge_ok "A's status" A get_lan_sync_status
rig_expect "A still hosts B, C and D" '["B","C","D","Desk A"]' "$(jq_of "$bridge_result" '[.peers[].name] | sort')"
rig_expect "A's status shows no error" null "$(jq_of "$bridge_result" .error)"
rig_expect "B's peer id is not C's" yes "$([ "$b_peer" != "$c_peer" ] && echo yes || echo no)"
rig_done
