#!/usr/bin/env bash
# Files and live text between three `tovaline bridge` instances through the real commands: A in
# namespace a hosts, members B (namespace b) and C (namespace c) join. Files go C -> host -> B
# (staged and uploaded by C, downloaded by B), from the host itself, and to the host (which holds
# the upload and downloads nothing); a file dropped into C through the four drop commands travels
# the same way. Every received file is read back byte for byte against its source. Downloads are
# slowed on the way into B (tc), so a transfer can be paused, resumed and cancelled while its
# bytes move, and B's link can go down in the middle of one, whose download goes on once the link
# is back. Live text passes host -> member, member -> member and member -> host.
# Skipped (77) without the rig, jq, sqlite3 or tc.
set -euo pipefail
for tool in sqlite3 tc sha256sum base64 cmp; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"
. "$hp_here/transfer_rig.sh"

# ---------------------------------------------------------------- helpers
data_of() { echo "$LAN_RIG_ROOT/homes/$1/home/.pelkaro"; }
who_of() { case "$1" in A) echo a/A ;; B) echo b/B ;; C) echo c/C ;; esac; }

sql_result=""
sql() {
  rig_sql_text "$(data_of "$(who_of "$1")")/pelkaro.sqlite3" "$2"
  sql_result="$rig_sql_text"
}

text_sha() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

# The record id a receiver gives the file of transfer REQUEST_ID sent by NAME.
received_id() { echo "lan-file-$(text_sha "${peer_of[$1]}:transfer-$2")"; }

# send_file WHAT NAME PATH TARGETS REQUEST_ID [EXPECTED_ERROR]: transfer_lan_path from NAME to the
# listed bridge names.
send_file() {
  local what="$1" name="$2" path="$3" targets="$4" rid="$5" expected="${6:-}"
  bridge_call "$name" transfer_lan_path "$(send_args "$name" "$path" "$targets" "$rid")" 120 || return 0
  rig_expect "$what" "$expected" "$bridge_error"
}

pause_args() { jq -c --argjson p "$3" '. + {paused: $p}' <<<"$(rid_args "$1" "$2")"; }

# progress_until WHAT NAME REQUEST_ID FILTER [LIMIT]: NAME's progress of the transfer until FILTER.
progress_until() {
  call_until "$1" "$2" get_lan_file_transfer_progress "$(rid_args "$2" "$3")" "$4" "${5:-40}"
}

# incoming_until WHAT NAME FILE_NAME FILTER [LIMIT]: NAME's status until FILTER holds over its
# incoming-file entry of that name (null when it has none).
incoming_of() { echo "((.incomingFiles // []) | map(select(.name == \"$1\")) | first)"; }
incoming_until() {
  sync_status_until "$1" "$2" "$(incoming_of "$3") | $4" "${5:-30}"
}

# expect_received WHAT TO FROM REQUEST_ID SOURCE: TO holds the file of FROM's transfer as a path
# reference under its received id, with the source's name and size, and the stored copy has the
# source's every byte.
expect_received() {
  local what="$1" to="$2" from="$3" rid="$4" source="$5" id stored
  id="$(received_id "$from" "$rid")"
  sql "$to" "SELECT filename || '|' || byte_size FROM path_references WHERE id = '$id'"
  rig_expect "$what: $to's path reference" "$(basename "$source")|$(stat -c %s "$source")" "$sql_result"
  sql "$to" "SELECT original_path FROM path_references WHERE id = '$id'"
  stored="$sql_result"
  rig_expect_prefix "$what: the copy lies in $to's received folder" "$(data_of "$(who_of "$to")")/assets/files/lan-transfer/" "$stored"
  rig_expect "$what: every byte on $to" same "$(cmp -s "$source" "$stored" && echo same || echo "differs ($stored)")"
}
expect_not_received() {
  sql "$2" "SELECT count(*) FROM path_references WHERE id = '$(received_id "$3" "$4")'"
  rig_expect "$1" 0 "$sql_result"
}

# Downloads into B go through veth-b; shaped there, 16 MiB take about four seconds.
slow_into() { tc qdisc replace dev "veth-$1" root tbf rate 32mbit burst 64kb latency 2s; }
fast_into() { tc qdisc del dev "veth-$1" root 2>/dev/null || true; }

# A file of SIZE random bytes at PATH. It begins "tovaline": random bytes could begin like an
# image ("BM", "P5"), which a device transfer checks as one.
make_file() {
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/urandom >"$1"
  dd of="$1" bs=1 count=$(($2 < 8 ? $2 : 8)) conv=notrunc status=none <<<"tovaline"
}

# ---------------------------------------------------------------- the room
hub_join
peer_of[A]="$hub_peer_a" peer_of[B]="$hub_peer_b"
bridge_start C c/C "$hp_tovaline"
bridge_ok "C switches LAN on" C set_lan_sync_enabled '{"enabled":true}'
bridge_ok "C joins" C join_lan_sync "$(jq -nc --arg i "$hp_invitation" '{deviceName: "Desk C", invitation: $i}')"
peer_of[C]="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
sync_status_until "A lists C" A "any(.peers[]; .id == \"${peer_of[C]}\")"
sync_status_until "B lists all three" B '(.peers | length) == 3'
hp_abort "the room of three"

# ---------------------------------------------------------------- files C -> host -> B
# Sizes at the chunk edges: one byte, one whole chunk, one chunk and a byte, several chunks.
files_c="$(data_of c/C)/../outbox"
edge_files="one byte.bin|1
chunk.bin|524288
chunk and a byte.bin|524289
Übersicht 2026 (final).dat|3670123"
# All sent first, so B fetches them in the same exchanges; then each is checked.
n=0
while IFS='|' read -r name size; do
  n=$((n + 1))
  make_file "$files_c/$name" "$size"
  send_file "C sends $name to B" C "$files_c/$name" "$(targets_json B)" "c-to-b-$n"
done <<<"$edge_files"
n=0
while IFS='|' read -r name size; do
  n=$((n + 1))
  progress_until "C's transfer of $name completes" C "c-to-b-$n" \
    ".phase == \"complete\" and .uploadRequired and .uploadedBytes == $size and .size == $size
     and (.receipts | map([.peerId, .complete, .bytes]) == [[\"${peer_of[B]}\", true, $size]])"
  expect_received "$name from C" B C "c-to-b-$n" "$files_c/$name"
  expect_not_received "A, not a target, keeps no copy of $name" A C "c-to-b-$n"
done <<<"$edge_files"
hp_abort "the files from C to B"

# A repeat of a completed transfer succeeds at once; other targets under its id are refused.
send_file "C repeats a completed transfer" C "$files_c/one byte.bin" "$(targets_json B)" c-to-b-1
send_file "C reuses its id for other targets" C "$files_c/one byte.bin" "$(targets_json A B)" c-to-b-1 \
  SYNC_TRANSFER_CHANGED

# One file to the host and B at once: the host stores the upload it holds, B downloads it.
make_file "$files_c/both.bin" 2000000
send_file "C sends both.bin to A and B" C "$files_c/both.bin" "$(targets_json A B)" c-to-both
progress_until "both targets complete" C c-to-both \
  '.phase == "complete" and (.receipts | length == 2 and all(.complete and .error == null))'
expect_received "both.bin on the host" A C c-to-both "$files_c/both.bin"
expect_received "both.bin on B" B C c-to-both "$files_c/both.bin"

# The host's own file to B.
files_a="$(data_of a/A)/../outbox"
make_file "$files_a/from host.bin" 1500000
send_file "A sends a file to B" A "$files_a/from host.bin" "$(targets_json B)" a-to-b
progress_until "A's transfer completes" A a-to-b \
  '.phase == "complete" and (.uploadRequired | not) and .uploadedBytes == 0 and .preparedBytes == 1500000'
expect_received "the host's file" B A a-to-b "$files_a/from host.bin"

# Refusals of the send itself.
while IFS='|' read -r what targets rid code; do
  send_file "C's send: $what" C "$files_c/one byte.bin" "$targets" "$rid" "$code"
done <<EOF
no target|[]|refused-1|SYNC_TRANSFER_INVALID_TARGET
itself as a target|$(targets_json C)|refused-2|SYNC_TRANSFER_INVALID_TARGET
a request id with "_"|$(targets_json B)|bad_id|SYNC_INVALID_DATA
a request id of 65 characters|$(targets_json B)|$(printf 'r%.0s' $(seq 65))|SYNC_INVALID_DATA
EOF
bridge_call C transfer_lan_path "$(jq -c '.localPeerId = "0123456789abcdef"' <<<"$(send_args C "$files_c/one byte.bin" \
  "$(targets_json B)" stale-1)")" 30 || true
rig_expect "a send for another session's peer id" SYNC_SESSION_EXPIRED "$bridge_error"
call_until "an unknown request id has no progress" C get_lan_file_transfer_progress "$(rid_args C never-used)" '. == null' 5

# ---------------------------------------------------------------- a dropped file
# The window streams a dropped file into C in chunks; its path then travels like any other.
make_file "$LAN_RIG_ROOT/dropped.pdf" 1200000
bridge_ok "C begins a drop" C begin_lan_dropped_file \
  "$(jq -nc --arg me "${peer_of[C]}" '{localPeerId: $me, name: "dropped.pdf", size: 1200000}')"
drop_id="$(jq -r '.id // empty' <<<"$bridge_result")"
rig_expect "the drop id is 32 hex digits" yes "$([[ "$drop_id" =~ ^[0-9a-f]{32}$ ]] && echo yes || echo "$drop_id")"
append_chunk() {  # append_chunk OFFSET LENGTH [PEER]: one chunk of the dropped file from OFFSET
  local body headers
  body="$(dd if="$LAN_RIG_ROOT/dropped.pdf" iflag=skip_bytes,count_bytes skip="$1" count="$2" status=none | base64 -w0)"
  headers="$(jq -nc --arg id "$drop_id" --arg peer "${3:-${peer_of[C]}}" --arg off "$1" \
    '{"x-drop-id": $id, "x-drop-peer": $peer, "x-drop-offset": $off}')"
  # Base64 needs no escaping, and a chunk's text is too long for a command-line argument.
  bridge_object C "$(printf '{"cmd":"append_lan_dropped_file","body":"%s","headers":%s}' "$body" "$headers")" || true
}
append_chunk 0 524288
rig_expect "the first chunk" "" "$bridge_error"
append_chunk 524288 524288 0123456789abcdef
rig_expect "a chunk from another peer id" SYNC_SESSION_EXPIRED "$bridge_error"
append_chunk 524288 524288
rig_expect "the second chunk" "" "$bridge_error"
append_chunk 1048576 151424
rig_expect "the last chunk" "" "$bridge_error"
bridge_ok "C finishes the drop" C finish_lan_dropped_file \
  "$(jq -nc --arg me "${peer_of[C]}" --arg id "$drop_id" '{localPeerId: $me, id: $id}')"
dropped_path="$(jq -r '. // empty' <<<"$bridge_result")"
rig_expect "the dropped file holds what was streamed" same \
  "$(cmp -s "$LAN_RIG_ROOT/dropped.pdf" "$dropped_path" && echo same || echo "differs ($dropped_path)")"
send_file "C sends the dropped file to B" C "$dropped_path" "$(targets_json B)" dropped-1
progress_until "the dropped file's transfer completes" C dropped-1 '.phase == "complete"'
expect_received "the dropped file" B C dropped-1 "$LAN_RIG_ROOT/dropped.pdf"
bridge_ok "C discards the drop" C discard_lan_dropped_file \
  "$(jq -nc --arg me "${peer_of[C]}" --arg id "$drop_id" '{localPeerId: $me, id: $id}')"
rig_expect "the discarded drop's file is gone" gone "$( [ -e "$dropped_path" ] && echo present || echo gone)"
# A chunk out of order ends a drop.
bridge_ok "C begins another drop" C begin_lan_dropped_file \
  "$(jq -nc --arg me "${peer_of[C]}" '{localPeerId: $me, name: "second.pdf", size: 1200000}')"
drop_id="$(jq -r '.id // empty' <<<"$bridge_result")"
append_chunk 524288 1000
rig_expect "a chunk that skips ahead" SYNC_FILE_INVALID_OFFSET "$bridge_error"
append_chunk 0 1000
rig_expect "the drop it ended is gone" SYNC_FILE_NOT_READY "$bridge_error"
hp_abort "the dropped files"

# ---------------------------------------------------------------- pause and resume
# download_under_way NAME REQUEST_ID: A sends a new file of 16 MiB to B and waits until B's worker
# has part of it (the way into B is slowed).
download_under_way() {
  make_file "$files_a/$1" 16777216
  send_file "A sends $1 to B" A "$files_a/$1" "$(targets_json B)" "$2"
  incoming_until "B starts receiving $1" B "$1" '. != null and .phase == "receiving" and .bytes > 0' 20
}
slow_into b
download_under_way paused.bin pause-1
bridge_ok "A pauses the transfer" A set_lan_file_transfer_paused "$(pause_args A pause-1 true)"
progress_until "A's progress shows the pause" A pause-1 '.paused and .phase == "receiving"' 10
incoming_until "B's entry shows the pause" B paused.bin '.phase == "paused"' 10
# Reads already under way when the pause came may still land; the count is taken once they did.
sleep 0.5
sync_status B
held="$(jq -c "$(incoming_of paused.bin) | .bytes" <<<"$bridge_result")"
rig_expect "B's paused entry holds part of the file" yes "$([ "$held" -lt 16777216 ] && echo yes || echo "$held")"
# While paused nothing moves: B's count stays where it stood over ten status reads.
for _ in $(seq 10); do
  sync_status B
  rig_expect "B's paused entry keeps its count" "[\"paused\",$held]" \
    "$(jq -c "$(incoming_of paused.bin) | [.phase, .bytes]" <<<"$bridge_result")"
  sleep 0.1
done
bridge_ok "A resumes the transfer" A set_lan_file_transfer_paused "$(pause_args A pause-1 false)"
progress_until "the resumed transfer completes" A pause-1 '.phase == "complete" and (.paused | not)' 40
expect_received "the paused file" B A pause-1 "$files_a/paused.bin"
hp_abort "pause and resume"

# ---------------------------------------------------------------- cancel
# During B's download of a file from the host.
download_under_way cancelled.bin cancel-1
bridge_ok "A cancels the transfer" A cancel_lan_file_transfer "$(rid_args A cancel-1)"
progress_until "A's progress shows the cancel" A cancel-1 '.phase == "cancelled" and (.paused | not)' 10
incoming_until "B drops its entry of the cancelled file" B cancelled.bin '. == null' 20
expect_not_received "B keeps nothing of the cancelled file" B A cancel-1
bridge_fails "pausing a cancelled transfer" SYNC_TRANSFER_CANCELLED A set_lan_file_transfer_paused "$(pause_args A cancel-1 true)"
bridge_ok "cancelling it again" A cancel_lan_file_transfer "$(rid_args A cancel-1)"
send_file "sending it again under its id" A "$files_a/cancelled.bin" "$(targets_json B)" cancel-1 SYNC_TRANSFER_CANCELLED
fast_into b

# During C's upload to the host: the send itself ends cancelled.
slow_into a
make_file "$files_c/upload cancelled.bin" 16777216
bridge_send C transfer_lan_path "$(send_args C "$files_c/upload cancelled.bin" "$(targets_json B)" cancel-2)"
upload_id="$sent_id"
progress_until "C uploads" C cancel-2 '.phase == "sending" and .uploadedBytes > 0' 30
bridge_ok "C cancels its upload" C cancel_lan_file_transfer "$(rid_args C cancel-2)"
bridge_wait C "$upload_id" 30 || true
rig_expect "the send ends cancelled" SYNC_TRANSFER_CANCELLED "$bridge_error"
progress_until "C's progress shows the cancel" C cancel-2 '.phase == "cancelled"' 10
expect_not_received "B never hears of the cancelled upload" B C cancel-2
fast_into a
# Cancelling an id that never ran leaves it cancelled.
bridge_ok "C cancels an unused id" C cancel_lan_file_transfer "$(rid_args C cancel-3)"
progress_until "the unused id is cancelled" C cancel-3 '.phase == "cancelled"' 5
hp_abort "the cancels"

# ---------------------------------------------------------------- B's link down mid-download
slow_into b
download_under_way link.bin link-1
link_b down
# B's exchanges fail with a transport code; its download waits out the outage instead of failing.
sync_status_until "B's exchanges fail while its link is down" B '.error != null' 15
rig_expect "B's download rides out the outage" '"receiving"' "$(jq -c "$(incoming_of link.bin) | .phase" <<<"$bridge_result")"
link_b up
fast_into b
progress_until "the file arrives once the link is back" A link-1 '.phase == "complete"' 60
expect_received "the file after the outage" B A link-1 "$files_a/link.bin"
hp_abort "the link outage"

# ---------------------------------------------------------------- live text
live_args() {
  jq -nc --arg me "${peer_of[$1]}" --arg text "$2" --argjson targets "$3" --argjson revision "${4:-1}" \
    '{localPeerId: $me, text: $text, targets: $targets, revision: $revision, manual: true}'
}
me_args() { jq -nc --arg me "${peer_of[$1]}" '{localPeerId: $me}'; }
# B keeps received live texts in its history; A and C keep the default (they do not).
bridge_ok "B's settings" B load_settings
bridge_ok "B saves received texts" B save_settings \
  "$(jq -c '{settingsData: (. + {lan_transfer_save_received_text: true})}' <<<"$bridge_result")"
revision=0
while IFS='|' read -r from to text history; do
  revision=$((revision + 1))
  bridge_ok "$from sends live text to $to" "$from" update_lan_live_text "$(live_args "$from" "$text" "$(targets_json "$to")" "$revision")"
  call_until "$to shows $from's live text" "$to" get_lan_live_text "$(me_args "$to")" \
    ".text == $(jq -Rn --arg t "$text" '$t') and .sourcePeerId == \"${peer_of[$from]}\" and .version > 0" 10
  rig_expect "$to's snapshot says whether the text went into its history" \
    "$([ "$history" = 1 ] && echo true || echo false)" "$(jq -c .historySaved <<<"$bridge_result")"
  sql "$to" "SELECT count(*) FROM paste_items WHERE id LIKE 'lan-live-%' AND text_content = '$text'"
  rig_expect "$to's history holds $from's live text as its setting says" "$history" "$sql_result"
  call_until "$from shows its own text" "$from" get_lan_live_text "$(me_args "$from")" \
    ".text == $(jq -Rn --arg t "$text" '$t') and .sourcePeerId == \"${peer_of[$from]}\" and (.historySaved | not)" 5
done <<EOF
A|C|from the host to C: grüße ✓|0
C|B|from C to B, a member to a member|1
B|A|from B to the host|0
EOF
while IFS='|' read -r what args code; do
  bridge_fails "live text: $what" "$code" C update_lan_live_text "$args"
done <<EOF
revision 0|$(live_args C "x" "$(targets_json B)" 0)|SYNC_INVALID_DATA
no target|$(live_args C "x" "[]")|SYNC_TRANSFER_INVALID_TARGET
itself as the target|$(live_args C "x" "$(targets_json C)")|SYNC_TRANSFER_INVALID_TARGET
a repeated target|$(live_args C "x" "$(targets_json B B)" 100)|SYNC_TRANSFER_INVALID_TARGET
another session's peer id|$(jq -c '.localPeerId = "0123456789abcdef"' <<<"$(live_args C "x" "$(targets_json B)")")|SYNC_SESSION_EXPIRED
EOF
hp_abort "the live text"

# ---------------------------------------------------------------- the room rode it all out
for name in B C; do
  sync_status "$name"
  rig_expect "$name is still connected" '"connected"' "$(jq_of "$bridge_result" .state)"
done
sync_status A
rig_expect "A still hosts all three" '["hosting",3]' "$(jq_of "$bridge_result" '[.state, (.peers | length)]')"
bridge_ok "C stops" C stop_lan_sync
bridge_end C
hub_finish
