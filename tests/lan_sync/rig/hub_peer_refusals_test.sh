#!/usr/bin/env bash
# Batches the room refuses over the wire: too many changes, a record of another origin, a change
# of a record outside the session, a kind that differs from the record's. Each refusal takes the
# whole batch (its good changes too), uses no sequence and leaves the room as it was; the member's
# next exchange goes on. A member creating its own record again (its offer after a lost host or an
# expiry) is taken and reaches the others.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/hub_peer_rig.sh"

hp_room exchanged
hp_error_is "B creates one record" B b/B 'exchange new=1' null
b_record="$(jq -r '.lastExchange.changes[0].key' "$hp_members/B.json")"
hp_expect "C receives it" C c/C 'exchange' '.eventKeys' "[\"$b_record\"]"
b_sequence="$(hp_state B .sequence)"

# Each batch below holds two good new records ahead of the bad change.
while IFS='|' read -r what step code; do
  hp_error_is "B: $what" B b/B "$step" "$code"
done <<EOF
201 changes|exchange new=201|SYNC_TOO_MANY_CHANGES
a record of C's origin|exchange new=2 key=$c_peer:rig-1|SYNC_INVALID_RECORD_ORIGIN
a record under another member's id|exchange new=2 origin=$c_peer|SYNC_INVALID_RECORD_ORIGIN
a change of a record outside the session|exchange new=2 key=$c_peer:never-sent created=false|SYNC_RECORD_OUTSIDE_SESSION
a change of its own record the session never had|exchange new=2 key=$b_peer:never-sent created=false|SYNC_RECORD_OUTSIDE_SESSION
a change of its record under another kind|exchange new=2 key=$b_record created=false kind=path_file|SYNC_INVALID_DATA
a transfer's key in an exchange|exchange new=2 key=$b_peer:transfer-1|SYNC_RECORD_OUTSIDE_SESSION
EOF
rig_expect "the refusals used no sequence" "$b_sequence" "$(hp_state B .sequence)"
hp_expect "C: nothing of the refused batches was queued" C c/C 'exchange' '[.error, .events]' '[null,0]'

# 200 changes are the most a batch may hold, and the session goes on after the refusals.
hp_step B b/B 'exchange new=200'
rig_expect "B: 200 changes pass under the next sequence" "[null,$((b_sequence + 1))]" "$(hp_of '[.error, .sequence]')"
hp_expect "C receives the 200" C c/C 'exchange' '.events' 200
hp_error_is "B changes its record" B b/B "exchange key=$b_record created=false" null
hp_expect "C receives the change of B's record" C c/C 'exchange' '.eventKeys' "[\"$b_record\"]"
hp_error_is "B offers its record again" B b/B "exchange key=$b_record" null
hp_expect "C receives the offer" C c/C 'exchange' '.eventKeys' "[\"$b_record\"]"
bridge_ok "A's status" A get_lan_sync_status
rig_expect "A still hosts B and C, without an error" '["hosting",["B","C","Desk A"],null]' \
  "$(jq_of "$bridge_result" '[.state, ([.peers[].name] | sort), .error]')"
rig_done
