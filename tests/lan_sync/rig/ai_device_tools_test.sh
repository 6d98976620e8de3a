#!/usr/bin/env bash
# An AI client's device tools against a running room: A in namespace a hosts, B in namespace b
# joins; AI access is on at A with one outbox folder allowed, and the MCP calls go to A's loopback
# endpoint from inside namespace a. list_devices names B; send_text reaches B's live text;
# fill_text with real-time text off stays in A's editor, with it on it is sent; send_files of two
# files completes with every byte on B; a large file's transfer is cancelled while B downloads it;
# and the refusals that need a session answer their texts. Skipped (77) without the rig, jq,
# curl, sqlite3 or tc.
set -euo pipefail
for tool in curl sqlite3 tc sha256sum; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"
. "$hp_here/transfer_rig.sh"

# ---------------------------------------------------------------- helpers
data_of() { echo "$LAN_RIG_ROOT/homes/$1/home/.pelkaro"; }
sha_of() { sha256sum "$1" | cut -d' ' -f1; }

# The record id B gives a file that A sent under TRANSFER_ID.
received_id() { echo "lan-file-$(printf '%s' "${peer_of[A]}:transfer-$1" | sha256sum | cut -d' ' -f1)"; }

# A file of SIZE random bytes at PATH, beginning "tovaline" so it cannot pass for an image.
make_file() {
  head -c "$2" /dev/urandom >"$1"
  dd of="$1" bs=1 count=8 conv=notrunc status=none <<<"tovaline"
}

# mcp_call TOOL ARGS_JSON: one tools/call to A's endpoint, made from inside namespace a. Sets
# mcp_result (the structured result, compact; empty for a tool error), mcp_error (the error text;
# empty on success) and mcp_failed (the result's isError flag).
mcp_result="" mcp_error="" mcp_failed="" mcp_id=0
mcp_call() {
  local body reply
  mcp_id=$((mcp_id + 1))
  body="$(jq -nc --arg name "$1" --argjson args "$2" --argjson id "$mcp_id" \
    '{jsonrpc: "2.0", id: $id, method: "tools/call", params: {name: $name, arguments: $args}}')"
  reply="$("$LAN_RIG_SCRIPT" exec a/client -- curl -sS --max-time 40 -H "Authorization: $mcp_auth" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    --data-binary @- "$mcp_url" <<<"$body" || true)"
  # One jq run reads the reply: "none" without a tool result, else "ok", the isError flag, then
  # "S" and the structured result or "E" and the error text.
  local parsed
  parsed="$(jq -r 'if (.result.content[0].text | . != null and . != false) then "ok", (.result.isError | tojson),
      (if .result.structuredContent != null then "S", (.result.structuredContent | tojson)
       else "E", (.result.content[0].text | if type == "string" then . else tojson end) end)
    else "none" end' <<<"$reply" 2>/dev/null || echo none)"
  if [ "${parsed%%$'\n'*}" != ok ]; then
    rig_expect "$1: a tool result" "a tool result" "$reply"
    mcp_result="" mcp_error="no result" mcp_failed=""
    return 0
  fi
  parsed="${parsed#ok$'\n'}"
  mcp_failed="${parsed%%$'\n'*}"
  parsed="${parsed#"$mcp_failed"$'\n'}"
  if [ "${parsed%%$'\n'*}" = S ]; then
    mcp_result="${parsed#S$'\n'}" mcp_error=""
  else
    parsed="${parsed#E}"
    mcp_result="" mcp_error="${parsed#$'\n'}"
  fi
}

# mcp_ok WHAT TOOL ARGS_JSON: the call must answer a result.
mcp_ok() {
  mcp_call "$2" "$3"
  rig_expect "$1: no error" "" "$mcp_error"
}

# mcp_refused WHAT TEXT TOOL ARGS_JSON: the call must answer the error TEXT.
mcp_refused() {
  mcp_call "$3" "$4"
  rig_expect "$1" "$2" "$mcp_error"
}

# mcp_until WHAT TOOL ARGS_JSON FILTER [LIMIT_SECONDS]: calls the tool until FILTER holds over its
# result; the last result stays in mcp_result.
mcp_until() {
  local end=$((SECONDS + ${5:-30}))
  while :; do
    mcp_call "$2" "$3"
    [ -n "$mcp_result" ] && jq -e "$4" <<<"$mcp_result" >/dev/null && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      rig_expect "$1 (within ${5:-30} s)" "$4" "${mcp_error:-$mcp_result}"
      return 0
    fi
    rig_nap 0.1
  done
}

text_args() { jq -nc --arg rid "$1" --arg text "$2" '{requestId: $rid, text: $text}'; }
files_args() { jq -nc --arg rid "$1" '{requestId: $rid, paths: $ARGS.positional}' --args "${@:2}"; }
task_args() { jq -nc --arg rid "$1" '{requestId: $rid}'; }
me_args() { jq -nc --arg me "${peer_of[$1]}" '{localPeerId: $me}'; }
json_text() { jq -Rn --arg t "$1" '$t'; }

kSubmitted="Submitted to the connection; recipient read/delivery is not confirmed"
kFilled="Text is in the editor and has not been sent"
kSelect="Select at least one currently connected device ID; never fall back to all devices"

# ---------------------------------------------------------------- the room and AI access at A
hub_join
peer_of[A]="$hub_peer_a" peer_of[B]="$hub_peer_b"
outbox="$LAN_RIG_ROOT/homes/a/A/outbox"
mkdir -p "$outbox"
# Namespace a's loopback is its own: any port is free there.
bridge_ok "A switches AI access on" A configure_device_transfer_ai \
  "$(jq -nc --arg dir "$outbox" '{enabled: true, allowedFolders: [$dir], port: 38671, permissions: {transfer: true}}')"
bridge_ok "A's client configuration" A get_device_transfer_ai_config
mcp_url="$(jq -r '.mcpServers.tovaline.url' <<<"$bridge_result")"
mcp_auth="$(jq -r '.mcpServers.tovaline.headers.Authorization' <<<"$bridge_result")"
hp_abort "AI access at A"

# ---------------------------------------------------------------- list_devices
mcp_ok "list_devices" list_devices '{}'
rig_expect "A's devices: B alone, all by default" \
  "$(jq -nc --arg a "${peer_of[A]}" --arg b "${peer_of[B]}" '{connection: "hosting", localDeviceId: $a,
    devices: [{id: $b, name: "Desk B"}], defaultTarget: {mode: "all"}, realtimeTextEnabled: true}')" "$mcp_result"
hp_abort "list_devices"

# ---------------------------------------------------------------- send_text and fill_text
sent="from the assistant: grüße ✓"
mcp_ok "send_text" send_text "$(text_args text-1 "$sent")"
rig_expect "send_text's result" \
  "$(jq -nc --arg b "${peer_of[B]}" --arg m "$kSubmitted" '{requestId: "text-1", status: "submitted", targets: [$b],
    realtimeTextEnabled: true, error: null, message: $m}')" "$mcp_result"
first_result="$mcp_result"
call_until "B shows the sent text" B get_lan_live_text "$(me_args B)" \
  ".text == $(json_text "$sent") and .sourcePeerId == \"${peer_of[A]}\"" 15
live_version="$(jq -c .version <<<"$bridge_result")"
bridge_ok "A's transfer input" A get_device_transfer_input
rig_expect "A's input holds the sent text, submitted to B" \
  "[$(json_text "$sent"),true,[\"${peer_of[B]}\"],{\"mode\":\"all\"},true]" \
  "$(jq_of "$bridge_result" '[.text, .submitted, .targets, .target, (.submittedAt > 0)]')"
input="$bridge_result"
# The event line may follow the reply; it is waited for (bounded).
events_end=$((SECONDS + 5))
until [ -n "$(bridge_events A device-transfer-input)" ] || [ "$SECONDS" -ge "$events_end" ]; do sleep 0.05; done
rig_expect "A announced the input once, as it reads" "$input" "$(bridge_events A device-transfer-input)"
bridge_ok "A's own live text" A get_lan_live_text "$(me_args A)"
own_version="$(jq -c .version <<<"$bridge_result")"

# The same request again is answered from the registry and sends nothing.
mcp_ok "send_text repeated" send_text "$(text_args text-1 "$sent")"
rig_expect "the repeat answers the first result" "$first_result" "$mcp_result"
bridge_ok "A's own live text" A get_lan_live_text "$(me_args A)"
rig_expect "the repeat made no update" "$own_version" "$(jq -c .version <<<"$bridge_result")"
bridge_ok "A's transfer input" A get_device_transfer_input
rig_expect "the repeat wrote no input" "$input" "$bridge_result"

# The AI's text raised the input version: the editor's write on the view before it is refused.
targets_args() {
  jq -nc --arg p "${peer_of[A]}" --argjson v "$1" '{localPeerId: $p, target: {mode: "all"}, revision: 1, automationVersion: $v}'
}
bridge_fails "the targets written on the view before the AI's text" TRANSFER_INPUT_CHANGED \
  A set_device_transfer_targets "$(targets_args 0)"
bridge_ok "the targets written on the current view" A set_device_transfer_targets "$(targets_args "$(jq -c .version <<<"$input")")"
mcp_refused "the id reused with other words" "requestId was already used with different arguments" \
  send_text "$(text_args text-1 "other words")"

# Real-time text off: fill_text stays in A's editor.
bridge_ok "A switches real-time text off" A set_device_transfer_realtime '{"enabled":false}'
mcp_ok "fill_text, real-time off" fill_text "$(text_args text-2 "only in the editor")"
rig_expect "fill_text's result" \
  "$(jq -nc --arg b "${peer_of[B]}" --arg m "$kFilled" '{requestId: "text-2", status: "filled", targets: [$b],
    realtimeTextEnabled: false, error: null, message: $m}')" "$mcp_result"
bridge_ok "A's transfer input" A get_device_transfer_input
rig_expect "A's input holds the filled text, not submitted" '["only in the editor",false,null,null]' \
  "$(jq_of "$bridge_result" '[.text, .submitted, .submittedAt, .liveVersion]')"
bridge_ok "B's live text" B get_lan_live_text "$(me_args B)"
rig_expect "B still shows the sent text" "[$(json_text "$sent"),$live_version]" "$(jq_of "$bridge_result" '[.text, .version]')"

# Real-time text on: fill_text is sent like send_text.
bridge_ok "A switches real-time text on" A set_device_transfer_realtime '{"enabled":true}'
mcp_ok "fill_text, real-time on" fill_text "$(text_args text-3 "filled and sent")"
rig_expect "fill_text sends" '["submitted",true]' "$(jq_of "$mcp_result" '[.status, .realtimeTextEnabled]')"
call_until "B shows the filled text" B get_lan_live_text "$(me_args B)" '.text == "filled and sent"' 15
hp_abort "the texts"

# ---------------------------------------------------------------- refusals in the session
mcp_refused "a device not in the room" "$kSelect" send_text \
  '{"requestId":"text-4","text":"x","target":{"mode":"selected","deviceIds":["0000000000000000000000000000dead"]}}'
mcp_refused "B named twice" "Duplicate device IDs" send_text \
  "$(jq -nc --arg b "${peer_of[B]}" '{requestId: "text-4", text: "x", target: {mode: "selected", deviceIds: [$b, $b]}}')"
mcp_refused "a request id with \"_\"" SYNC_INVALID_DATA send_text "$(text_args bad_id x)"
mcp_refused "a request id of 49 letters" "requestId must be at most 48 ASCII letters, digits or hyphens" \
  send_text "$(text_args "$(printf 'r%.0s' $(seq 49))" x)"
printf 'outside' >"$LAN_RIG_ROOT/outside.txt"
mcp_refused "a file outside the allowed folder" \
  "AI file access is limited to the folders allowed in Tovaline > AI access" \
  send_files "$(files_args files-0 "$LAN_RIG_ROOT/outside.txt")"
make_file "$outbox/small.bin" 1000
ln -s small.bin "$outbox/also small.bin"
mcp_refused "one file under two names" "Duplicate file paths" \
  send_files "$(files_args files-0 "$outbox/small.bin" "$outbox/also small.bin")"
mcp_refused "a folder" "SYNC_FILE_NOT_REGULAR" send_files "$(files_args files-0 "$outbox")"
mcp_refused "an unknown batch" "Unknown file operation in this application session" get_transfer "$(task_args files-0)"
bridge_ok "A's transfer input" A get_device_transfer_input
rig_expect "the refusals left A's input as it was" '"filled and sent"' "$(jq_of "$bridge_result" .text)"

# ---------------------------------------------------------------- send_files
make_file "$outbox/first.bin" 1500000
make_file "$outbox/second file.dat" 700001
mcp_ok "send_files of two files" send_files "$(files_args files-1 "$outbox/first.bin" "$outbox/second file.dat")"
rig_expect "the batch is queued for B" \
  "$(jq -nc --arg b "${peer_of[B]}" '{requestId: "files-1", status: "queued", targets: [$b]}')" \
  "$(jq_of "$mcp_result" '{requestId, status, targets}')"
rig_expect "the batch's files" "[[\"ai-files-1-0\",\"$outbox/first.bin\"],[\"ai-files-1-1\",\"$outbox/second file.dat\"]]" \
  "$(jq_of "$mcp_result" '[.files[] | [.id, .path]]')"
mcp_until "the batch completes" get_transfer "$(task_args files-1)" '.status == "complete"' 60
rig_expect "both files complete on B, without errors" \
  "[[\"ai-files-1-0\",\"complete\",null,[[\"${peer_of[B]}\",true,1500000]]],[\"ai-files-1-1\",\"complete\",null,[[\"${peer_of[B]}\",true,700001]]]]" \
  "$(jq_of "$mcp_result" '[.files[] | [.id, .progress.phase, .error, (.progress.receipts | map([.peerId, .complete, .bytes]))]]')"
n=0
for source in "$outbox/first.bin" "$outbox/second file.dat"; do
  stored="$(sqlite3 -readonly "$(data_of b/B)/pelkaro.sqlite3" \
    "SELECT original_path FROM path_references WHERE id = '$(received_id "ai-files-1-$n")'" 2>&1 || true)"
  rig_expect_prefix "$(basename "$source"): the copy lies in B's received folder" \
    "$(data_of b/B)/assets/files/lan-transfer/" "$stored"
  rig_expect "$(basename "$source"): the same SHA-256 on B" "$(sha_of "$source")" \
    "$([ -f "$stored" ] && sha_of "$stored" || echo "no file ($stored)")"
  n=$((n + 1))
done
mcp_ok "send_files repeated" send_files "$(files_args files-1 "$outbox/first.bin" "$outbox/second file.dat")"
rig_expect "the repeat answers the queued result" '"queued"' "$(jq_of "$mcp_result" .status)"
# A batch that completed stays complete, also when cancelled afterwards.
mcp_ok "cancel_transfer of a completed batch" cancel_transfer "$(task_args files-1)"
rig_expect "a completed batch is not cancelled" '"complete"' "$(jq_of "$mcp_result" .status)"
hp_abort "send_files"

# ---------------------------------------------------------------- cancel_transfer
# Downloads into B go through veth-b; shaped there, 16 MiB take about four seconds.
tc qdisc replace dev veth-b root tbf rate 32mbit burst 64kb latency 2s
make_file "$outbox/large.bin" 16777216
mcp_ok "send_files of a large file" send_files "$(files_args files-2 "$outbox/large.bin")"
sync_status_until "B starts receiving large.bin" B \
  '((.incomingFiles // []) | map(select(.name == "large.bin")) | first) | . != null and .phase == "receiving" and .bytes > 0' 20
mcp_ok "cancel_transfer" cancel_transfer "$(task_args files-2)"
rig_expect "the batch is cancelled" '"cancelled"' "$(jq_of "$mcp_result" .status)"
mcp_until "the file's transfer shows the cancel" get_transfer "$(task_args files-2)" \
  '.status == "cancelled" and .files[0].progress.phase == "cancelled"' 15
sync_status_until "B drops the cancelled file" B \
  '((.incomingFiles // []) | map(select(.name == "large.bin")) | first) == null' 20
sql_count="$(sqlite3 -readonly "$(data_of b/B)/pelkaro.sqlite3" \
  "SELECT count(*) FROM path_references WHERE id = '$(received_id ai-files-2-0)'" 2>&1 || true)"
rig_expect "B keeps nothing of the cancelled file" 0 "$sql_count"
tc qdisc del dev veth-b root 2>/dev/null || true
hp_abort "cancel_transfer"

# ---------------------------------------------------------------- the room ends
bridge_ok "B stops" B stop_lan_sync
bridge_end B
rig_expect "B ends when its input closes" 0 "$bridge_exit"
sync_status_until "A hosts alone" A "all(.peers[]; .id == \"${peer_of[A]}\")" 20
mcp_refused "send_text with nobody else in the room" "$kSelect" send_text "$(text_args text-5 alone)"
bridge_ok "A stops" A stop_lan_sync
mcp_refused "send_text without a session" "No active device connection; connect devices in Tovaline first" \
  send_text "$(text_args text-6 "no one")"
# Hosting again gives A another peer id: the old batch belongs to the ended session.
bridge_ok "A hosts again" A start_lan_sync "{\"deviceName\":\"Desk A\",\"intervalSeconds\":3,\"scope\":$hp_scope}"
rig_expect "A hosts under a new peer id" yes \
  "$([ "$(jq -r .localPeerId <<<"$bridge_result")" != "${peer_of[A]}" ] && echo yes || echo "$bridge_result")"
mcp_refused "an old batch in the new session" "Connection changed; the old operation cannot be resumed" \
  get_transfer "$(task_args files-1)"
mcp_refused "cancelling it" "Connection changed; the old operation cannot be resumed" \
  cancel_transfer "$(task_args files-1)"
bridge_ok "A stops" A stop_lan_sync
bridge_end A
rig_expect "A ends when its input closes" 0 "$bridge_exit"
rig_done
