#!/usr/bin/env bash
# Connections the room's listener turns away without a byte: a fifth from one address while four
# others from it have not shown the key, and one from an address off the local network
# (203.0.113.5, added to namespace c). Neither ends the room: its members go on exchanging.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/hub_peer_rig.sh"

hp_host
hp_error_is "B joins" B b/B 'join name=B' null
hp_abort "B's join"

# --- 25 connections from b that send nothing: 4 are served (the host speaks first on each), the
# other 21 are closed without a byte.
hp_step B b/B 'silent count=25 closed=21 greeted=4'
rig_expect "25 silent connections: [open, served, closed, bytes of the closed]" '[null,4,4,21,0]' \
  "$(hp_of '[.error, .open, .greeted, .closed, .bytes]')"

# Once those are gone the room serves again (the listener frees their places as they end).
served=no
for _ in $(seq 50); do
  hp_step B b/B 'heartbeat'
  if [ "$(hp_of .error)" = null ]; then served=yes; break; fi
  sleep 0.1
done
rig_expect "B's heartbeat is served after the silent connections" yes "$served"

# --- A connection from 203.0.113.5: c holds the address and A's replies find their way to it.
ip -n c addr add 203.0.113.5/32 dev "$LAN_RIG_INTERFACE"
ip -n a route add 203.0.113.5/32 dev "$LAN_RIG_INTERFACE"
hp_step C c/C 'silent count=1 closed=1 from=203.0.113.5'
rig_expect "a connection from 203.0.113.5 is closed without a byte" '[null,0,0,1,0]' \
  "$(hp_of '[.error, .open, .greeted, .closed, .bytes]')"
# The same from c's own address is served: the refusal was for the address alone.
hp_step C c/C "silent count=1 closed=0 greeted=1 from=$LAN_RIG_IPV4_c"
rig_expect "a connection from c's LAN address is served" '[null,1,1,0]' "$(hp_of '[.error, .open, .greeted, .closed]')"

hp_error_is "B's exchange after the refusals" B b/B 'exchange new=1' null
bridge_ok "A's status" A get_lan_sync_status
rig_expect "A still hosts, without an error" '["hosting",null]' "$(jq_of "$bridge_result" '[.state, .error]')"
rig_done
