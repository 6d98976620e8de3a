#!/usr/bin/env bash
# Transfer controls and live text over the wire against a hosted room: a control's pause and
# cancel (a cancel stays), controls only under the member's own transfer keys, the room's 10,000
# controls with the 10,001st key refused while a known key still passes; a live text kept per
# revision, and its targets checked.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/hub_peer_rig.sh"

hp_room

# --- One transfer's control: [error, paused, cancelled] after each request.
while IFS='|' read -r what step expected; do
  hp_expect "B's control: $what" B b/B "$step" '[.error, .paused, .cancelled]' "$expected"
done <<EOF
paused|file_control key=$b_peer:transfer-t1 paused=true|[null,true,false]
resumed|file_control key=$b_peer:transfer-t1|[null,false,false]
cancelled|file_control key=$b_peer:transfer-t1 cancelled=true|[null,false,true]
a pause after the cancel leaves it cancelled|file_control key=$b_peer:transfer-t1 paused=true|[null,false,true]
under C's transfer key|file_control key=$c_peer:transfer-t1 paused=true|["SYNC_INVALID_PEER",null,null]
a key that is no transfer's|file_control key=$b_peer:rig-1 paused=true|["SYNC_INVALID_PEER",null,null]
a transfer id with a bad character|file_control key=$b_peer:transfer-a_b|["SYNC_INVALID_DATA",null,null]
EOF
hp_expect "C's own transfer of the same id is apart from B's" C c/C "file_control key=$c_peer:transfer-t1" \
  '[.error, .paused, .cancelled]' '[null,false,false]'

# --- The room keeps at most 10,000 controls: B's one and C's one above, then 9,998 more.
# In two halves, with heartbeats between, so neither member idles out on a slow machine.
hp_expect "4,999 more controls" B b/B "file_control key=$b_peer:transfer-n count=4999" '[.error, .accepted]' '[null,4999]'
hp_error_is "B's heartbeat" B b/B 'heartbeat' null
hp_error_is "C's heartbeat" C c/C 'heartbeat' null
hp_expect "4,999 more controls again" B b/B "file_control key=$b_peer:transfer-m count=4999" \
  '[.error, .accepted]' '[null,4999]'
hp_error_is "C's heartbeat again" C c/C 'heartbeat' null
hp_expect "the 10,001st key" C c/C "file_control key=$c_peer:transfer-extra" '.error' '"SYNC_SESSION_LIMIT"'
hp_expect "a known key still passes" B b/B "file_control key=$b_peer:transfer-n-5 paused=true" \
  '[.error, .paused]' '[null,true]'

# --- Live text: the newest revision is kept; an older one gets the kept text back.
hp_expect "B's live text to C" B b/B "live_text text=first revision=2 targets=$c_peer" \
  '[.error, .liveTextValues]' '[null,["first"]]'
hp_expect "an older revision" B b/B "live_text text=older revision=1 targets=$c_peer" \
  '[.error, .liveTextValues]' '[null,["first"]]'
hp_expect "a newer revision" B b/B "live_text text=second revision=3 targets=$c_peer" \
  '[.error, .liveTextValues]' '[null,["second"]]'
while IFS='|' read -r what step code; do
  hp_error_is "B's live text: $what" B b/B "$step" "$code"
done <<EOF
to itself|live_text text=x revision=10 targets=$b_peer|SYNC_TRANSFER_INVALID_TARGET
to C twice|live_text text=x revision=10 targets=$c_peer,$c_peer|SYNC_TRANSFER_INVALID_TARGET
revision 0|live_text text=x revision=0 targets=$c_peer|SYNC_INVALID_DATA
to a device not in the room|live_text text=x revision=10 targets=0123456789abcdef0123456789abcdef|SYNC_TRANSFER_TARGET_LEFT
EOF
hp_expect "the refusals kept the stored text" B b/B "live_text text=late revision=3 targets=$c_peer" \
  '[.error, .liveTextValues]' '[null,["second"]]'
rig_done
