#!/usr/bin/env bash
# Routed transfers over the wire through a hosted room: B's record to C alone reaches C's next
# exchange once, as a one-time event, and never D's; a resend after C took it queues nothing; the
# same key with other targets or content, an unknown or empty target list, a bad transfer id, a
# foreign key and the host's own peer id as sender are each refused, leaving nothing queued and
# nothing routed under the refused keys.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/hub_peer_rig.sh"

hp_room exchanged
hp_error_is "D joins" D b/D 'join name=D' null
hp_error_is "D's first exchange" D b/D 'exchange' null
hp_abort "the room with B, C and D"
d_peer="$(hp_state D .peerId)"
t1="$b_peer:transfer-t1"

# --- B's record to C only.
hp_error_is "B transfers t1 to C" B b/B "transfer id=t1 targets=$c_peer" null
hp_expect "C's next exchange has it as a one-time event" C c/C 'exchange' '[.error, .eventKeys, .oneTimeKeys]' \
  "[null,[\"$t1\"],[\"$t1\"]]"
hp_expect "D's next exchange has nothing" D b/D 'exchange' '[.error, .events]' '[null,0]'
hp_expect "C's exchange after that has nothing more" C c/C 'exchange' '[.error, .events]' '[null,0]'
# A text record has no file to deliver, so there is no delivery to report on.
hp_error_is "B's status of t1" B b/B "file_status key=$t1" SYNC_FILE_NOT_READY

# --- A resend after C took it: accepted, nothing queued again.
hp_error_is "B resends t1 to C" B b/B "transfer id=t1 targets=$c_peer" null
hp_expect "C does not get t1 again" C c/C 'exchange' '[.error, .events]' '[null,0]'
hp_expect "D still gets nothing" D b/D 'exchange' '[.error, .events]' '[null,0]'

# --- Refusals, each changing nothing.
room_cursor="$(hp_state C .cursor)"
while IFS='|' read -r what step code; do
  hp_error_is "B's transfer: $what" B b/B "$step" "$code"
done <<EOF2
t1 to C and D|transfer id=t1 targets=$c_peer,$d_peer|SYNC_TRANSFER_CHANGED
t1 with another text|transfer id=t1 targets=$c_peer text=changed|SYNC_TRANSFER_CHANGED
to a device not in the room|transfer id=t2 targets=0123456789abcdef0123456789abcdef|SYNC_TRANSFER_TARGET_LEFT
to an empty target list|transfer id=t2 targets=|SYNC_TRANSFER_INVALID_TARGET
to itself|transfer id=t2 targets=self|SYNC_TRANSFER_INVALID_TARGET
to C twice|transfer id=t2 targets=$c_peer,$c_peer|SYNC_TRANSFER_INVALID_TARGET
a transfer id with a bad character|transfer id=a_b targets=$c_peer|SYNC_INVALID_DATA
a transfer id of 65 characters|transfer id=$(printf 'x%.0s' {1..65}) targets=$c_peer|SYNC_INVALID_DATA
under C's transfer key|transfer id=t2 origin=$c_peer targets=$d_peer|SYNC_INVALID_RECORD_ORIGIN
a record not created|transfer id=t2 created=false targets=$c_peer|SYNC_INVALID_RECORD_ORIGIN
under the host's own peer id|transfer id=t2 peer=host targets=$c_peer|SYNC_INVALID_PEER
EOF2
hp_expect "C sees nothing new after the refusals" C c/C 'exchange' '[.error, .events]' '[null,0]'
hp_expect "D sees nothing new after the refusals" D b/D 'exchange' '[.error, .events]' '[null,0]'
# Not even an event for nobody: the room's event sequence did not move.
rig_expect "the refusals queued no event" "$room_cursor" "$(hp_state D .cursor)"

# Nothing was routed under t2 by the refusals: t2 to D alone is a new transfer, not a changed one.
hp_error_is "B transfers t2 to D" B b/B "transfer id=t2 targets=$d_peer" null
hp_expect "D receives t2 once" D b/D 'exchange' '.oneTimeKeys' "[\"$b_peer:transfer-t2\"]"
hp_expect "C does not receive t2" C c/C 'exchange' '[.error, .events]' '[null,0]'

bridge_ok "A's status" A get_lan_sync_status
rig_expect "A still hosts B, C and D" '["B","C","D","Desk A"]' "$(jq_of "$bridge_result" '[.peers[].name] | sort')"
rig_done
