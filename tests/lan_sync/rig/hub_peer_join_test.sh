#!/usr/bin/env bash
# Joining a hosted room over the wire, and what a member may not do in the host's name: a plain
# join, requests under the host's peer id refused (the room unchanged by them), an approved join
# whose offer went stale refused while a current one is admitted, a resumed join into a room that
# remembers nobody refused, and a member that left refused afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/hub_peer_rig.sh"

hp_host
hp_step B b/B 'join name=B'
rig_expect "B joins: A and B in the room" '[null,["B","Desk A"]]' "$(hp_of '[.error, (.peers | sort)]')"
rig_expect "B's answer names A as the host" "\"$hp_host_peer\"" "$(hp_of .hostPeerId)"
b_peer="$(hp_state B .peerId)"
rig_expect "B has a peer id of its own" yes "$([ -n "$b_peer" ] && [ "$b_peer" != "$hp_host_peer" ] && echo yes || echo no)"
hp_abort "B's join"
cp "$hp_members/B.json" "$hp_members/stale.json"

# --- The host's peer id in a member's request.
while IFS='|' read -r what step code; do
  hp_error_is "under the host's id: $what" B b/B "$step" "$code"
done <<'EOF'
an exchange|exchange new=1 peer=host origin=host|SYNC_INVALID_PEER
a leave|leave peer=host|SYNC_INVALID_PEER
a live text|live_text text=hello peer=host|SYNC_INVALID_PEER
a resumed join|resume_join name=Impostor device=0123456789abcdef0123456789abcdef peer=host|SYNC_AUTO_CONNECT_UNTRUSTED
EOF
# B's own exchange naming the host as the records' origin is refused as well.
hp_error_is "B sends a record of the host's origin" B b/B "exchange key=$hp_host_peer:rig-x" SYNC_INVALID_RECORD_ORIGIN
bridge_ok "A's status after the refusals" A get_lan_sync_status
rig_expect "A still hosts, with A and B" '["hosting",["B","Desk A"],null]' \
  "$(jq_of "$bridge_result" '[.state, ([.peers[].name] | sort), .error]')"
hp_error_is "B's own exchange still passes" B b/B 'exchange new=1' null

# --- Approved joins: the offer C saw still holds; the one B saw before C joined does not.
hp_error_is "C joins" C c/C 'join name=C' null
cp "$hp_members/C.json" "$hp_members/E.json"
cp "$hp_members/stale.json" "$hp_members/D.json"
hp_error_is "D's approved join with the members before C" D c/D 'join_approved name=D' SYNC_PAIR_OFFER_CHANGED
hp_step E c/E 'join_approved name=E'
rig_expect "E's approved join with the current members" '[null,["B","C","Desk A","E"]]' "$(hp_of '[.error, (.peers | sort)]')"

# --- A resumed join into this fresh room: nobody is remembered, so nobody resumes.
hp_error_is "a resumed join with an id nobody remembers" F c/F \
  'resume_join name=F device=0123456789abcdef0123456789abcdef peer=fedcba9876543210fedcba9876543210' \
  SYNC_AUTO_CONNECT_UNTRUSTED
hp_error_is "a resumed join under B's own peer id" B b/B \
  'resume_join name=B device=0123456789abcdef0123456789abcdef' SYNC_AUTO_CONNECT_UNTRUSTED
bridge_ok "A's status after the refused joins" A get_lan_sync_status
rig_expect "A hosts B, C and E" '["B","C","Desk A","E"]' "$(jq_of "$bridge_result" '[.peers[].name] | sort')"

# --- B leaves: the room lets it go and refuses it afterwards.
hp_error_is "B leaves" B b/B 'leave' null
hp_error_is "B's heartbeat after leaving" B b/B 'heartbeat' SYNC_SESSION_EXPIRED
hp_error_is "B's exchange after leaving" B b/B 'exchange new=1' SYNC_SESSION_EXPIRED
bridge_ok "A's status after the leave" A get_lan_sync_status
rig_expect "A hosts C and E" '["C","Desk A","E"]' "$(jq_of "$bridge_result" '[.peers[].name] | sort')"
rig_done
