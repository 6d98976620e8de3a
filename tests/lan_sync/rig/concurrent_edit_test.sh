#!/usr/bin/env bash
# Edits of the same image record made at once on two devices, with real `tovaline bridge`
# processes: A in namespace a hosts at interval 3, B (b) and C (c) are members. With B's link down,
# host A and then member B each change the text (a new text version), the note and the tags of
# record R1, and A makes it a favourite; later, with the links of B and C down, the two members do
# the same to record R2, B first, and C makes it a favourite. Once the links are back, every
# device ends with the same record: each part the later edit's (B's for R1, C's for R2), the
# favourite that one side set, and the same set of versions, in which the text that lost stays.
# Skipped (77) without the rig, jq or sqlite3.
set -euo pipefail
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed" >&2; exit 77; }
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

hp_scope="$(jq -c '. + {tags: true, notes: true}' <<<"$hp_scope")"
hub_join_three

link_of() {
  ip -n "$1" link set "$LAN_RIG_INTERFACE" "$2"
  [ "$2" = down ] || ip -n "$1" route replace default via 192.168.77.254
}

write_png() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
path, red = sys.argv[1], int(sys.argv[2])
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
rows = b"".join(b"\x00" + bytes([red, 40, 90]) * 2 for _ in range(2))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(path, "wb").write(png)
PY
}

# --- A makes R1 and R2; every device holds both.
data_a="$(data_of a/A)"
mkdir -p "$data_a/assets/images"
for n in 1 2; do
  write_png "$data_a/assets/images/r$n.png" $((100 + n))
  bridge_ok "A saves R$n" A create_history_record \
    "$(jq -nc --arg id "r$n" --arg path "$data_a/assets/images/r$n.png" --arg text "text R$n" \
      '{record: {id: $id, timestamp: 1700000000000, result: $text, imagePath: $path}}')"
done
declare -A rid
for name in B C; do
  for n in 1 2; do
    sql_until "$name holds R$n" "$name" "SELECT count(*) FROM ocr_records WHERE result = 'text R$n'" 1
    sql "$name" "SELECT id FROM ocr_records WHERE result = 'text R$n'"
    rid[$name$n]="$sql_result"
  done
done
rid[A1]=r1 rid[A2]=r2
hp_abort "R1 and R2 on every device"

# edit NAME N TEXT: NAME gives its copy of RN a new text version, note and tag, all named TEXT.
edit() {
  local name="$1" id="${rid[$1$2]}" tag
  bridge_ok "$name reads R$2" "$name" get_ocr_text_edit_snapshot "{\"recordId\":\"$id\"}"
  bridge_ok "$name saves text '$3 v3' on R$2" "$name" save_ocr_text_revision \
    "$(jq -c --arg id "$id" --arg text "$3 v3" --arg req "edit-$name-$2" \
      '{recordId: $id, expectedRowVersion: .record.rowVersion, storageRevision: .storageRevision,
        requestId: $req, text: $text}' <<<"$bridge_result")"
  bridge_ok "$name reads R$2's note" "$name" get_record_note "{\"kind\":\"ocr\",\"recordId\":\"$id\"}"
  bridge_ok "$name notes R$2" "$name" save_record_note \
    "$(jq -c --arg id "$id" --arg note "note $3" \
      '{kind: "ocr", recordId: $id, expectedRowVersion: .rowVersion, storageRevision: .storageRevision,
        content: $note}' <<<"$bridge_result")"
  # The tag may be there already (made for R1, or received with it).
  bridge_call "$name" create_tag "{\"name\":\"tag-$3\"}" || true
  sql "$name" "SELECT id FROM tags WHERE name = 'tag-$3'"
  tag="$sql_result"
  bridge_ok "$name tags R$2" "$name" set_record_tags \
    "$(jq -nc --arg id "$id" --arg tag "$tag" '{kind: "ocr", recordId: $id, tagIds: [$tag]}')"
}
favourite() {
  bridge_ok "$1 makes R$2 a favourite" "$1" set_history_favorite "{\"recordId\":\"${rid[$1$2]}\",\"favorite\":true}"
}

# state N: [current text, note, tags, favourite] of RN.
state_query() {
  echo "SELECT r.result || '|'
          || COALESCE((SELECT content FROM record_notes WHERE kind = 'ocr' AND record_id = r.id), '')
          || '|' || COALESCE((SELECT group_concat(t.name) FROM ocr_record_tags rt JOIN tags t ON t.tag_pk = rt.tag_pk
                              WHERE rt.record_pk = r.record_pk), '')
          || '|' || COALESCE(json_extract(r.unknown_json, '$.favoriteAtMs') > 0, 0)
        FROM ocr_records r WHERE r.id = '$1'"
}
# The ids of a record's versions, in id order.
version_ids_query() {
  echo "SELECT group_concat(id, ',') FROM (SELECT v.id FROM ocr_versions v JOIN ocr_records r USING (record_pk)
        WHERE r.id = '$1' ORDER BY v.id)"
}

# --- Host against member: R1 edited on A and then on B while B's link is down.
link_of b down
sync_status_until "B's exchanges fail" B '.error != null' 8
edit A 1 A
favourite A 1
edit B 1 B
# A's edits go to the room while B is away.
sync_status_until "A's round ran" A '.error == null' 5
sleep 1
link_of b up
sync_status_until "B exchanges again" B '.error == null and .state == "connected"' 15

for name in A B C; do
  sql_until "$name holds B's later R1 edit and A's favourite" "$name" "$(state_query "${rid[${name}1]}")" \
    "B v3|note B|tag-B|1" 30
  sql_until "$name holds both R1 texts among its versions" "$name" \
    "SELECT count(*) FROM ocr_versions v JOIN ocr_records r USING (record_pk) WHERE r.id = '${rid[${name}1]}'
       AND v.result IN ('A v3', 'B v3')" 2 30
done
hp_abort "the host-against-member edits"

# --- Member against member: R2 edited on B and then on C while both links are down.
link_of b down
link_of c down
sync_status_until "B's exchanges fail" B '.error != null' 8
sync_status_until "C's exchanges fail" C '.error != null' 8
edit B 2 B
edit C 2 C
favourite C 2
link_of b up
link_of c up
sync_status_until "B exchanges again" B '.error == null and .state == "connected"' 15
sync_status_until "C exchanges again" C '.error == null and .state == "connected"' 15

for name in A B C; do
  sql_until "$name holds C's later R2 edit and its favourite" "$name" "$(state_query "${rid[${name}2]}")" \
    "C v3|note C|tag-C|1" 30
done

# --- Every device holds the same versions of each record, and two rounds later nothing has moved.
for n in 1 2; do
  sql_until "A holds four R$n versions" A \
    "SELECT count(DISTINCT v.id) FROM ocr_versions v JOIN ocr_records r USING (record_pk) WHERE r.id = 'r$n'" 4 30
  for name in B C; do
    sql A "$(version_ids_query "r$n")"
    sql_until "$name holds the same R$n versions as A" "$name" "$(version_ids_query "${rid[$name$n]}")" "$sql_result" 30
  done
done
sleep $((hub_interval * 2 + 1))
for name in A B C; do
  sql "$name" "$(state_query "${rid[${name}1]}")"
  rig_expect "$name's R1 stayed" "B v3|note B|tag-B|1" "$sql_result"
  sql "$name" "$(state_query "${rid[${name}2]}")"
  rig_expect "$name's R2 stayed" "C v3|note C|tag-C|1" "$sql_result"
  sql "$name" "SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NULL"
  rig_expect "$name holds two image records" 2 "$sql_result"
done

bridge_ok "C stops" C stop_lan_sync
bridge_end C
hub_finish
