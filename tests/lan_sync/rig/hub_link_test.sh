#!/usr/bin/env bash
# A short outage of the member's link does not end its session: with B's interface down, B's
# exchanges fail with a transport code that B's status shows while it stays "connected" in the
# room, and A keeps B; with the link back (well inside 3 x interval + 15 s), B's next exchange
# succeeds and clears the error. Skipped (77) without the rig or jq.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

hub_join
hub_outage
sync_status A
rig_expect "A keeps B meanwhile" true "$(jq_of "$bridge_result" "$(a_lists_b)")"
link_b up

# A retry comes at most one interval after the last failure.
sync_status_until "B's next exchange clears the error" B '.error == null' 8
rig_expect "B is connected in the same room" "[\"connected\",\"$hub_peer_a\",\"$hub_peer_b\",2]" \
  "$(jq_of "$bridge_result" '[.state, .coordinatorPeerId, .localPeerId, (.peers | length)]')"
sync_status A
rig_expect "A still hosts B" '["hosting",true,null]' "$(jq_of "$bridge_result" "[.state, $(a_lists_b), .error]")"

hub_finish
