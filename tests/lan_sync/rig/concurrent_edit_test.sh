#!/usr/bin/env bash
# Edits of the same image record made at once on two devices, with real `tovaline bridge`
# processes: A in namespace a hosts at interval 3, B (b) and C (c) are members. With B's link down,
# host A and member B each change the text (a new text version), the note and the tags of record
# R1, and A makes it a favourite; later, with the links of B and C down, the two members do the
# same to record R2 (C makes it a favourite). Once the links are back, every device keeps its own
# edit: its own text as the current one, its own note and tags; the other's text is there as a
# version (a device that edited nothing holds both texts); no version of any device is lost (all
# hold the same set); a favourite set on one side reaches all. Skipped (77) without the rig, jq or
# sqlite3.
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
# The versions of a record: their texts in order, then how many distinct ids they have.
versions_query() {
  echo "SELECT (SELECT group_concat(result, ',') FROM (SELECT v.result FROM ocr_versions v JOIN ocr_records r
            USING (record_pk) WHERE r.id = '$1' ORDER BY v.ordinal)) || '|' ||
          (SELECT count(DISTINCT v.id) FROM ocr_versions v JOIN ocr_records r USING (record_pk) WHERE r.id = '$1')"
}
version_ids_query() {
  echo "SELECT group_concat(id, ',') FROM (SELECT v.id FROM ocr_versions v JOIN ocr_records r USING (record_pk)
        WHERE r.id = '$1' ORDER BY v.id)"
}

# --- Host against member: R1 edited on A and on B while B's link is down.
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

r1_versions_a="text R1,A v3,text R1,B v3|4"
r1_versions_b="text R1,B v3,text R1,A v3|4"
sql_until "A keeps its own R1 edit" A "$(state_query r1)" "A v3|note A|tag-A|1"
sql_until "B keeps its own R1 edit and gets A's favourite" B "$(state_query "${rid[B1]}")" "B v3|note B|tag-B|1"
# C, which edited nothing, took A's text first and holds B's as a version after it; its note and
# tags are one device's (B's when both reached the hub as edits, else A's).
sql_until "C holds every R1 version" C "$(versions_query "${rid[C1]}")" "text R1,A v3,text R1,B v3|4"
# The note, tags and favourite may come in rounds after the versions: polled until they are one
# device's, the last state reported otherwise.
c_r1_settled() { case "$1" in "A v3|note A|tag-A|1" | "A v3|note B|tag-B|1") return 0 ;; esac; return 1; }
c_r1_end=$((SECONDS + hub_interval * 4 + 5))
while :; do
  sql C "$(state_query "${rid[C1]}")"
  ! c_r1_settled "$sql_result" || break
  [ "$SECONDS" -lt "$c_r1_end" ] || break
  sleep 0.2
done
c_r1="$sql_result"
rig_expect "C holds A's R1 text with one device's note and tags" yes \
  "$(c_r1_settled "$c_r1" && echo yes || echo "$c_r1")"
sql_until "A holds B's text as a version" A "$(versions_query r1)" "$r1_versions_a"
sql_until "B holds A's text as a version" B "$(versions_query "${rid[B1]}")" "$r1_versions_b"
hp_abort "the host-against-member edits"

# --- Member against member: R2 edited on B and on C while both links are down.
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

sql_until "B keeps its own R2 edit and gets C's favourite" B "$(state_query "${rid[B2]}")" "B v3|note B|tag-B|1"
sql_until "C keeps its own R2 edit" C "$(state_query "${rid[C2]}")" "C v3|note C|tag-C|1"
# A, which edited nothing, holds the text that reached the hub first with the other's after it,
# and one member's note and tags.
sql_until "A holds four R2 versions" A \
  "SELECT count(*) FROM ocr_versions v JOIN ocr_records r USING (record_pk) WHERE r.id = 'r2'" 4
sql A "$(state_query r2)"
a_r2="$sql_result"
case "$a_r2" in
  "B v3|"*) r2_versions_a="text R2,B v3,text R2,C v3|4" ;;
  *) r2_versions_a="text R2,C v3,text R2,B v3|4" ;;
esac
rig_expect "A holds one member's R2 text and one member's note and tags" yes \
  "$(case "$a_r2" in "B v3|note B|tag-B|1" | "B v3|note C|tag-C|1" | "C v3|note B|tag-B|1" | "C v3|note C|tag-C|1")
      echo yes ;; *) echo "$a_r2" ;; esac)"
sql_until "A holds both R2 texts" A "$(versions_query r2)" "$r2_versions_a"
sql_until "B holds C's text as a version" B "$(versions_query "${rid[B2]}")" "text R2,B v3,text R2,C v3|4"
sql_until "C holds B's text as a version" C "$(versions_query "${rid[C2]}")" "text R2,C v3,text R2,B v3|4"

# --- Two rounds later nothing has moved, and every device holds the same versions.
sleep $((hub_interval * 2 + 1))
for n in 1 2; do
  sql A "$(version_ids_query "r$n")"
  ids="$sql_result"
  rig_expect "R$n has four versions" 4 "$(tr ',' '\n' <<<"$ids" | sort -u | wc -l | tr -d ' ')"
  for name in B C; do
    sql "$name" "$(version_ids_query "${rid[$name$n]}")"
    rig_expect "$name holds the same R$n versions as A" "$ids" "$sql_result"
  done
done
sql A "$(state_query r1)"
rig_expect "A's R1 stayed" "A v3|note A|tag-A|1" "$sql_result"
sql B "$(state_query "${rid[B1]}")"
rig_expect "B's R1 stayed" "B v3|note B|tag-B|1" "$sql_result"
sql C "$(state_query "${rid[C1]}")"
rig_expect "C's R1 stayed" "$c_r1" "$sql_result"
sql B "$(state_query "${rid[B2]}")"
rig_expect "B's R2 stayed" "B v3|note B|tag-B|1" "$sql_result"
sql C "$(state_query "${rid[C2]}")"
rig_expect "C's R2 stayed" "C v3|note C|tag-C|1" "$sql_result"
sql A "$(state_query r2)"
rig_expect "A's R2 stayed" "$a_r2" "$sql_result"
for name in A B C; do
  sql "$name" "SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NULL"
  rig_expect "$name holds two image records" 2 "$sql_result"
done

bridge_ok "C stops" C stop_lan_sync
bridge_end C
hub_finish
