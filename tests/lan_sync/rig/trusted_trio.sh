# Three devices of one trusted group, for the rig's recovery tests (sourced after rig_checks.sh and
# bridge_rig.sh, with `tovaline` naming the executable): A, B and C in namespaces a, b and c under
# fixed ids, each trusting the other two, so that LAN starts at launch.

id_a=a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0
id_b=b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1
id_c=c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2
declare -A device_id=([A]="$id_a" [B]="$id_b" [C]="$id_c")
declare -A namespace=([A]=a [B]=b [C]=c)
all_three="[\"$id_a\",\"$id_b\",\"$id_c\"]"
config_of() { echo "$LAN_RIG_ROOT/homes/${namespace[$1]}/$1/home/.pelkaro"; }
recovery_of() { echo "$(config_of "$1")/lan-group-recovery.json"; }
# The devices NAME's recovery file remembers, by id.
members_of() { jq -c '[.room.members | keys[]]' "$(recovery_of "$1")" 2>/dev/null || echo none; }

# abort_on WHAT: the checks so far failed a step everything after it needs.
abort_on() { [ "$rig_check_failed" = 0 ] || { echo "stopped after: $1" >&2; exit 1; }; }

for who in A B C; do
  mkdir -p "$(config_of "$who")"
  peers=""
  for other in A B C; do
    [ "$other" = "$who" ] && continue
    peers="$peers${peers:+,}{\"id\":\"${device_id[$other]}\",\"name\":\"Desk $other\"}"
  done
  printf '{"version":1,"id":"%s","peers":[%s]}' "${device_id[$who]}" "$peers" >"$(config_of "$who")/lan-device-identity.json"
done

start_device() {
  bridge_start "$1" "${namespace[$1]}/$1" "$tovaline"
  bridge_status_until "$1's LAN starts at launch" "$1" '.state == "ready"'
}
sync_status_until() { bridge_until "$1" "$2" get_lan_sync_status "$3" "${4:-10}"; }
