#!/usr/bin/env bash
# LAN discovery between two `tovaline bridge` processes, each in a namespace of the rig with home
# folders of its own, plus zeroconf responders in a third namespace that play other devices (an
# incompatible one, a busy one, one reachable only on its loopback address) and a zeroconf browser
# that watches the advertisements as an independent stack sees them. It covers LAN started at
# launch for a device that trusts others, switching LAN on and off, the listing of the other
# device and of its rename, a refresh, the trust and group commands on their files, an identity
# reset, and the exits (input closed, SIGTERM) ending the runtime with a goodbye.
# Skipped (77) without the rig, jq or the system's python3-zeroconf.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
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
id_old=c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2
id_incompatible=f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1
id_busy=f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2
id_loopback=f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3
config_a="$LAN_RIG_ROOT/homes/a/A/home/.pelkaro"
config_b="$LAN_RIG_ROOT/homes/b/B/home/.pelkaro"

# A knows B and an old device from an earlier pairing; B knows nobody.
mkdir -p "$config_a" "$config_b"
printf '{"version":1,"id":"%s","peers":[{"id":"%s","name":"Desk B"},{"id":"%s","name":"Old phone"}]}' \
  "$id_a" "$id_b" "$id_old" >"$config_a/lan-device-identity.json"
printf '{"version":1,"id":"%s","peers":[]}' "$id_b" >"$config_b/lan-device-identity.json"

on_failure() { [ "$rig_check_failed" = 0 ] || { bridge_dump; tail -n 40 "$LAN_RIG_ROOT/watch.out" >&2 || true; }; }
trap on_failure EXIT

# The independent view of the advertisements.
rig_background "$LAN_RIG_SCRIPT" exec c/watch -- "$python" "$zeroconf_peer" --type "$service_type" --browse \
  >"$LAN_RIG_ROOT/watch.out" 2>"$LAN_RIG_ROOT/watch.err"

bridge_start A a/A "$tovaline"
bridge_start B b/B "$tovaline"

# The state of one device in a status: [name, platform, online, availability], or null.
device_of() { jq_of "$1" "[.devices[] | select(.id == \"$2\") | [.name, .platform, .online, .availability]][0]"; }
# The state of the runtime in a status.
runtime_of() { jq_of "$1" '[.enabled, .activationConfigured, .state, .autoConnectAvailable, (.devices | length)]'; }
listed_online() { echo "any(.devices[]; .id == \"$1\" and .online)"; }
listed_offline() { echo "any(.devices[]; .id == \"$1\" and (.online | not))"; }

# --- At launch: A, which trusts devices but has no setting yet, is taken to have used LAN before
# (the setting is written as on and the runtime starts); B, which knows nobody, stays off.
bridge_status_until "A starts LAN at launch" A '.state == "ready"'
rig_expect "A runs" '[true,true,"ready",true]' "$(jq_of "$bridge_result" '[.enabled, .activationConfigured, .state, .autoConnectAvailable]')"
rig_expect "A keeps its id" "\"$id_a\"" "$(jq_of "$bridge_result" .deviceId)"
rig_expect "A remembers its trusted devices" \
  "[{\"id\":\"$id_b\",\"name\":\"Desk B\"},{\"id\":\"$id_old\",\"name\":\"Old phone\"}]" \
  "$(jq_of "$bridge_result" .rememberedDevices)"
rig_expect "A's start left no error" null "$(jq_of "$bridge_result" .error)"
rig_expect "A's setting is written as on" '{"version":1,"enabled":true}' "$(jq -c . "$config_a/lan-network-settings.json")"
bridge_ok "B's first status" B get_lan_discovery_status
rig_expect "B: nothing configured, nothing running" '[false,false,"disabled",false,0]' "$(runtime_of "$bridge_result")"
rig_expect "B's launch wrote no setting" absent \
  "$([ -e "$config_b/lan-network-settings.json" ] && echo present || echo absent)"
bridge_fails "a refresh without a runtime" SYNC_DISCOVERY_FAILED B refresh_lan_discovery
bridge_fails "a group command without a runtime" SYNC_DISCOVERY_FAILED B forget_lan_group
rig_expect "the refused group command wrote no file" absent \
  "$([ -e "$config_b/lan-group-recovery.json" ] && echo present || echo absent)"

# --- The names, then LAN on for B.
bridge_ok "A's rename" A rename_lan_device '{"deviceName":"  Desk A  "}'
rig_expect "a rename answers null" null "$bridge_result"
rig_expect "A's name file holds the trimmed name" "Desk A" "$(cat "$config_a/lan-device-name.txt")"
rig_expect "the window hears of the rename" '"Desk A"' "$(bridge_events A lan-sync-status .deviceName | tail -n 1)"
bridge_fails "a blank name" SYNC_INVALID_DEVICE_NAME B rename_lan_device '{"deviceName":"   "}'
bridge_ok "B's rename" B rename_lan_device '{"deviceName":"Desk B"}'
bridge_ok "B switched on" B set_lan_sync_enabled '{"enabled":true}'
rig_expect "B runs" "[true,true,\"ready\",\"$id_b\",[]]" \
  "$(jq_of "$bridge_result" '[.enabled, .activationConfigured, .state, .deviceId, .rememberedDevices]')"
rig_expect "B's setting is saved" '{"version":1,"enabled":true}' "$(jq -c . "$config_b/lan-network-settings.json")"

# --- Each lists the other: its name, Linux as "other", online and free to pair.
bridge_status_until "A lists B" A "$(listed_online "$id_b")"
rig_expect "A's entry of B" '["Desk B","other",true,"available"]' "$(device_of "$bridge_result" "$id_b")"
rig_expect "B is in no session of A" '[false,null]' \
  "$(jq_of "$bridge_result" "[.devices[] | select(.id == \"$id_b\") | .sameSession, .peerId]")"
rig_expect "A does not list itself" null "$(device_of "$bridge_result" "$id_a")"
# A renamed itself while running: B may first see the name A had at launch.
bridge_status_until "B lists A under its new name" B "any(.devices[]; .id == \"$id_a\" and .online and .name == \"Desk A\")"
rig_expect "B's entry of A" '["Desk A","other",true,"available"]' "$(device_of "$bridge_result" "$id_a")"

# What another stack reads from A's advertisement: the eleven properties in their order.
end=$((SECONDS + 10))
# (A advertised its earlier name from launch until the rename.)
until grep "\"name\": \"$id_a.$service_type\"" "$LAN_RIG_ROOT/watch.out" | grep -qF '["name", "Desk A"]' ||
  [ "$SECONDS" -ge "$end" ]; do sleep 0.1; done
seen_a="$(grep "\"event\": \"resolved\", \"name\": \"$id_a.$service_type\"" "$LAN_RIG_ROOT/watch.out" | tail -n 1 || true)"
rig_expect "A's advertisement as zeroconf resolves it" \
  "[\"tovaline-$id_a.local.\",[\"192.168.77.1\"],[\"recovery_protocol\",\"recovery_port\",\"id\",\"protocol\",\"content_protocol\",\"name\",\"platform\",\"state\",\"room\",\"peer\",\"pairing_protocol\"]]" \
  "$(jq -c '[.host, .addresses, (.txt | map(.[0]))]' <<<"${seen_a:-null}")"
rig_expect "A's advertised properties" \
  "{\"recovery_protocol\":\"1\",\"id\":\"$id_a\",\"protocol\":\"1\",\"content_protocol\":\"15\",\"name\":\"Desk A\",\"platform\":\"linux\",\"state\":\"stopped\",\"room\":\"\",\"peer\":\"\",\"pairing_protocol\":\"2\"}" \
  "$(jq -c '.txt | map(select(.[0] != "recovery_port") | {(.[0]): .[1]}) | add' <<<"${seen_a:-null}")"
rig_expect "A advertises its recovery port" yes \
  "$(jq -r '.txt | map(select(.[0] == "recovery_port"))[0][1] | if test("^[1-9][0-9]*$") then "yes" else . end' <<<"${seen_a:-null}")"

# --- A rename reaches the other device.
bridge_ok "B renamed again" B rename_lan_device '{"deviceName":"Laptop B"}'
bridge_status_until "A follows B's rename" A "any(.devices[]; .id == \"$id_b\" and .name == \"Laptop B\")"

# --- Other devices played by zeroconf in c.
fake_txt() {  # ID NAME then KEY=VALUE overrides of the usual properties
  local id="$1" name="$2" key
  shift 2
  declare -A txt=([recovery_protocol]=1 [recovery_port]=0 [id]="$id" [protocol]=1 [content_protocol]=15
    [name]="$name" [platform]=windows [state]=stopped [room]="" [peer]="" [pairing_protocol]=2)
  for key in "$@"; do txt[${key%%=*}]="${key#*=}"; done
  for key in recovery_protocol recovery_port id protocol content_protocol name platform state room peer pairing_protocol; do
    printf -- '--txt\n%s=%s\n' "$key" "${txt[$key]}"
  done
}
declare -A fake_pid
fake_start() {  # WHO ID ADDRESS NAME [KEY=VALUE...]
  local who="$1" id="$2" address="$3" args
  shift 3
  mapfile -t args < <(fake_txt "$id" "$@")
  local ready="$LAN_RIG_ROOT/$who.ready" tries=0
  rig_background "$LAN_RIG_SCRIPT" exec "c/$who" -- "$python" "$zeroconf_peer" --type "$service_type" \
    --register "$id" --port 45001 --host "tovaline-$id.local." --address "$address" "${args[@]}" --ready "$ready" \
    >"$LAN_RIG_ROOT/$who.out" 2>&1
  fake_pid[$who]=$!
  until [ -e "$ready" ]; do
    tries=$((tries + 1))
    if ! kill -0 "${fake_pid[$who]}" 2>/dev/null || [ "$tries" -ge 500 ]; then
      echo "FAIL the zeroconf fake $who did not register within 10 s" >&2
      cat "$LAN_RIG_ROOT/$who.out" >&2
      exit 1
    fi
    sleep 0.02
  done
}
fake_start loopback "$id_loopback" 127.0.0.1 "Loopback box"
fake_start incompatible "$id_incompatible" "$LAN_RIG_IPV4_c" "Old tablet" content_protocol=14
fake_start busy "$id_busy" "$LAN_RIG_IPV4_c" "Busy phone" platform=android state=hosting
for who in A B; do
  bridge_status_until "$who lists the fakes" "$who" "$(listed_online "$id_incompatible") and $(listed_online "$id_busy")"
  rig_expect "$who: an old content protocol is incompatible" '["Old tablet","windows",true,"incompatible"]' \
    "$(device_of "$bridge_result" "$id_incompatible")"
  rig_expect "$who: a hosting device is busy" '["Busy phone","android",true,"busy"]' "$(device_of "$bridge_result" "$id_busy")"
  rig_expect "$who: a device only on loopback is not listed" null "$(device_of "$bridge_result" "$id_loopback")"
done

# --- A refresh forgets what no longer answers. The incompatible fake vanishes without a goodbye:
# B, without a refresh, still lists it; A's refresh starts over and lists only what answers.
kill -USR1 "${fake_pid[incompatible]}"
bridge_ok "B's status" B get_lan_discovery_status
rig_expect "a device gone without a goodbye is still listed" '["Old tablet","windows",true,"incompatible"]' \
  "$(device_of "$bridge_result" "$id_incompatible")"
bridge_ok "A's refresh" A refresh_lan_discovery
rig_expect "the refresh answers the running status" '"ready"' "$(jq_of "$bridge_result" .state)"
bridge_status_until "after the refresh A lists B and the busy fake again" A \
  "$(listed_online "$id_b") and $(listed_online "$id_busy")"
rig_expect "the vanished device is gone after the refresh" null "$(device_of "$bridge_result" "$id_incompatible")"

# --- Switching off ends the runtime: the other side hears the goodbye; on again, it is back.
events_before="$(bridge_events B lan-sync-status | wc -l)"
bridge_ok "B switched off" B set_lan_sync_enabled '{"enabled":false}'
rig_expect "the window hears that the session stopped" 'more "stopped"' \
  "$([ "$(bridge_events B lan-sync-status | wc -l)" -gt "$events_before" ] && echo more || echo none) $(bridge_events B lan-sync-status .state | tail -n 1)"
rig_expect "B runs nothing" '[false,true,"disabled",false,0]' "$(runtime_of "$bridge_result")"
rig_expect "B still shows its id" "\"$id_b\"" "$(jq_of "$bridge_result" .deviceId)"
rig_expect "B's setting is saved as off" '{"version":1,"enabled":false}' "$(jq -c . "$config_b/lan-network-settings.json")"
bridge_fails "B's refresh while off" SYNC_DISCOVERY_FAILED B refresh_lan_discovery
bridge_status_until "A hears B's goodbye" A "$(listed_offline "$id_b")" 5
bridge_ok "B switched on again" B set_lan_sync_enabled '{"enabled":true}'
bridge_status_until "A lists B again" A "$(listed_online "$id_b")"
bridge_status_until "B, started afresh, finds A" B "$(listed_online "$id_a")"

# --- Trust and the remembered group, on the files.
recovery_a="$config_a/lan-group-recovery.json"
identity_a="$config_a/lan-device-identity.json"
file_or_absent() { if [ -e "$1" ]; then cat "$1"; else echo absent; fi; }
before="$(file_or_absent "$recovery_a")"
bridge_fails "forgetting the own id" SYNC_INVALID_PEER A forget_lan_device "{\"deviceId\":\"$id_a\"}"
rig_expect "forgetting the own id leaves the recovery file" "$before" "$(file_or_absent "$recovery_a")"
bridge_fails "forgetting a malformed id" SYNC_INVALID_PEER A forget_lan_device '{"deviceId":"c2c2"}'

bridge_ok "A forgets the old phone" A forget_lan_device "{\"deviceId\":\"$id_old\"}"
rig_expect "the status keeps only B" "[{\"id\":\"$id_b\",\"name\":\"Desk B\"}]" "$(jq_of "$bridge_result" .rememberedDevices)"
rig_expect "the identity file keeps only B" "[\"$id_a\",[{\"id\":\"$id_b\",\"name\":\"Desk B\"}]]" \
  "$(jq -c '[.id, .peers]' "$identity_a")"
rig_expect "the old phone is blocked" "[\"$id_old\"]" "$(jq -c .blocked "$recovery_a")"

bridge_ok "A forgets the group" A forget_lan_group
rig_expect "the group is left" true "$(jq_of "$bridge_result" .repairPaused)"
rig_expect "the recovery file forgets the group" '[null,true,[]]' "$(jq -c '[.room, .left, .blocked]' "$recovery_a")"

bridge_ok "A forgets every device" A forget_lan_devices
rig_expect "the status remembers nobody" '[]' "$(jq_of "$bridge_result" .rememberedDevices)"
rig_expect "the identity file keeps the id and no peer" "[\"$id_a\",[]]" "$(jq -c '[.id, .peers]' "$identity_a")"
rig_expect "the group stays left" true "$(jq -c .left "$recovery_a")"

bridge_ok "A resets its identity" A reset_lan_device_identity
new_a="$(jq -r .deviceId <<<"$bridge_result")"
rig_expect "a new id of 32 lower-case digits" yes \
  "$([[ "$new_a" =~ ^[0-9a-f]{32}$ ]] && [ "$new_a" != "$id_a" ] && echo yes || echo "$new_a")"
rig_expect "A runs again after the reset" '["ready",[]]' "$(jq_of "$bridge_result" '[.state, .rememberedDevices]')"
rig_expect "the identity file holds the new id" "[\"$new_a\",[]]" "$(jq -c '[.id, .peers]' "$identity_a")"
rig_expect "the recovery file starts over for the new id" "[\"$new_a\",null,false,[]]" \
  "$(jq -c '[.deviceId, .room, .left, .blocked]' "$recovery_a")"
bridge_status_until "B lists A under its new id" B "$(listed_online "$new_a") and $(listed_offline "$id_a")"
rig_expect "B's entry of the new A" '["Desk A","other",true,"available"]' "$(device_of "$bridge_result" "$new_a")"

# --- The exits end the runtime: SIGTERM on A, then B's input closed. zeroconf hears both goodbyes.
bridge_end A TERM
rig_expect "A ends on SIGTERM" yes "$([ "$bridge_exit" != running ] && echo yes || echo "$bridge_exit")"
bridge_status_until "B hears A's goodbye" B "$(listed_offline "$new_a")" 5
bridge_end B
rig_expect "B ends when its input closes" 0 "$bridge_exit"
end=$((SECONDS + 5))
until grep -q "\"event\": \"removed\", \"name\": \"$id_b.$service_type\"" "$LAN_RIG_ROOT/watch.out" || [ "$SECONDS" -ge "$end" ]; do
  sleep 0.1
done
rig_expect "zeroconf hears both goodbyes" "$(printf '%s\n' "$new_a.$service_type" "$id_b.$service_type" | sort | xargs)" \
  "$(jq -r 'select(.event == "removed") | .name' "$LAN_RIG_ROOT/watch.out" | grep -E "^($new_a|$id_b)\." | sort -u | xargs)"
rig_done
