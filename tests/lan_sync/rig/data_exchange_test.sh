#!/usr/bin/env bash
# Records travelling between two devices through the real commands: A in namespace a hosts, B in
# namespace b joins. Each creates a text paste item and an image record and tags one of them;
# each then holds the other's records under the received ids ("lan-paste-…", "lan-…") with their
# text, image file and tag, announced to its window; a tag changed later on one side reaches the
# other; nothing comes back to where it was made. Skipped (77) without the rig or jq, or without
# sqlite3 (the records are read from each side's database).
set -euo pipefail
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed" >&2; exit 77; }
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

# Every kind travels, with its organisation.
hp_scope="$(jq -c '. + {groups: true, pins: true, tags: true, notes: true, pasteGroups: true, pastePins: true,
  pasteTags: true, pasteNotes: true, files: true, fileGroups: true, filePins: true, fileTags: true, fileNotes: true}' \
  <<<"$hp_scope")"
hub_join
# The host's records reach members that joined before its previous exchange: two of A's rounds
# with B in the room first. The live-text poll moves lastSyncAt four times a second, so the
# status cannot tell a round apart; the host's rounds come every interval.
sync_status_until "A lists B" A "any(.peers[]; .id == \"$hub_peer_b\")" $((hub_interval + 3))
sleep $((hub_interval * 2 + 1))
hp_abort "A's exchanges"

# A 2x2 PNG with the given red value (so the two sides' images differ).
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

# make_records NAME: NAME saves a text paste item and an image record and tags the paste item.
make_records() {
  local name="$1" data image tag
  data="$(data_of "$(who_of "$name")")"
  bridge_ok "$name saves a text" "$name" save_text_snippet "{\"content\":\"paste from $name\"}"
  mkdir -p "$data/assets/images"
  image="$data/assets/images/shot-$name.png"
  write_png "$image" "$([ "$name" = A ] && echo 200 || echo 20)"
  bridge_ok "$name saves an image record" "$name" create_history_record \
    "$(jq -nc --arg id "img-$name" --arg path "$image" --arg text "text of $name" \
      '{record: {id: $id, timestamp: 1700000000000, result: $text, imagePath: $path}}')"
  bridge_ok "$name makes a tag" "$name" create_tag "{\"name\":\"tag-$name\"}"
  tag="$(jq -r '.id // .tag.id // empty' <<<"$bridge_result")"
  sql "$name" "SELECT id FROM paste_items WHERE text_content = 'paste from $name'"
  bridge_ok "$name tags its paste item" "$name" set_record_tags \
    "$(jq -nc --arg id "$sql_result" --arg tag "$tag" '{kind: "paste", recordId: $id, tagIds: [$tag]}')"
}

make_records A
make_records B
hp_abort "making the records"

# received_paste NAME FROM: the paste item of FROM that NAME received, with its tag.
received_paste_query() {
  echo "SELECT substr(p.id, 1, 10), p.text_content, COALESCE(group_concat(t.name), '') FROM paste_items p
        LEFT JOIN paste_item_tags pt ON pt.item_pk = p.item_pk LEFT JOIN tags t ON t.tag_pk = pt.tag_pk
        WHERE p.text_content = 'paste from $1' GROUP BY p.item_pk"
}
received_image_query() {
  echo "SELECT substr(r.id, 1, 4), length(r.id), r.result, f.sha256 FROM ocr_records r
        JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk WHERE r.result = 'text of $1'"
}

for pair in "A B" "B A"; do
  from="${pair% *}" to="${pair#* }"
  sql_until "$to holds $from's paste item with its tag" "$to" "$(received_paste_query "$from")" \
    "lan-paste-|paste from $from|tag-$from"
  sql "$from" "SELECT f.sha256 FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk
               WHERE r.id = 'img-$from'"
  sha="$sql_result"
  sql_until "$to holds $from's image record with the same image" "$to" "$(received_image_query "$from")" \
    "lan-|68|text of $from|$sha"
  # The image file is stored under the received folder and is the one the digest names.
  sql "$to" "SELECT f.managed_path FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk
             WHERE r.result = 'text of $from'"
  rig_expect_prefix "$from's image lies in $to's received folder" "assets/lan-sync/" "$sql_result"
  rig_expect "$from's image file is intact on $to" "$sha" \
    "$(sha256sum "$(data_of "$(who_of "$to")")/$sql_result" 2>/dev/null | cut -d' ' -f1)"
done

# --- Each window heard of the records it received, and each side still has one of its own.
for name in A B; do
  rig_expect "$name's window heard of received records" yes \
    "$(bridge_events "$name" lan-sync-history-changed '(.receivedPasteIds | length) + (.receivedIds | length)' |
      awk '{n += $1} END {print (n >= 2 ? "yes" : n)}')"
  sql "$name" "SELECT count(*) FROM paste_items WHERE text_content = 'paste from $name'"
  rig_expect "$name's own paste item did not come back as a copy" 1 "$sql_result"
  sql "$name" "SELECT count(*) FROM ocr_records WHERE result = 'text of $name'"
  rig_expect "$name's own image record did not come back as a copy" 1 "$sql_result"
done

# --- A later tag change on B's copy of A's item reaches A's original.
bridge_ok "B makes a second tag" B create_tag '{"name":"tag-later"}'
later="$(jq -r '.id // .tag.id // empty' <<<"$bridge_result")"
sql B "SELECT id FROM paste_items WHERE text_content = 'paste from A'"
copy_on_b="$sql_result"
sql B "SELECT id FROM tags WHERE name = 'tag-A'"
bridge_ok "B adds the tag to its copy" B set_record_tags \
  "$(jq -nc --arg id "$copy_on_b" --arg a "$sql_result" --arg b "$later" '{kind: "paste", recordId: $id, tagIds: [$a, $b]}')"
sql_until "A's original gets B's tag" A \
  "SELECT group_concat(name, ',') FROM (SELECT t.name FROM paste_items p JOIN paste_item_tags pt ON pt.item_pk = p.item_pk
     JOIN tags t ON t.tag_pk = pt.tag_pk WHERE p.text_content = 'paste from A' ORDER BY t.name)" "tag-A,tag-later"

sync_status A
rig_expect "A's session rode it all out" '["hosting",null]' "$(jq_of "$bridge_result" '[.state, .error]')"
sync_status B
rig_expect "B's session rode it all out" '["connected",null]' "$(jq_of "$bridge_result" '[.state, .error]')"
hub_finish
