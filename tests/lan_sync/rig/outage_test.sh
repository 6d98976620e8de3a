#!/usr/bin/env bash
# A member's link down for longer than a session lasts without an answer (3 x interval + 15 s =
# 24 s at interval 3) loses nothing: B saves text snippets before the cut, while its session
# still rides out the cut, after the session ended and after the link came back. Group recovery
# takes B back into A's room, and then A holds every one of B's snippets exactly once and B its
# own exactly once. OUTAGE_SECONDS sets the cut (30 by default; a cut of 300 runs longer than the
# ctest limit, so run it by hand). Skipped (77) without the rig, jq or sqlite3.
set -euo pipefail
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed" >&2; exit 77; }
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

outage="${OUTAGE_SECONDS:-30}"
db_of() { echo "$LAN_RIG_ROOT/homes/${1,,}/$1/home/.pelkaro/pelkaro.sqlite3"; }
# held_by NAME: [all, distinct] of B's snippets in NAME's store, in held_now (read in this shell,
# not in a command substitution, so that the store's reader is kept).
held_now=""
held_by() {
  if rig_sql "$(db_of "$1")" \
    "SELECT '[' || count(*) || ',' || count(DISTINCT text_content) || ']' FROM paste_items
     WHERE text_content LIKE 'outage % from B'"; then
    held_now="$rig_sql_rows"
  else
    held_now='[]'
  fi
}

# save_snippets COUNT PAUSE: B saves COUNT more snippets, PAUSE seconds apart, without waiting for
# the replies (they are checked at the end).
saved=0
first_save="" last_save=""
save_snippets() {
  local n="$1" pause="$2" i id
  for ((i = 0; i < n; i++)); do
    id="${bridge_next_id[B]}"
    bridge_next_id[B]=$((id + 1))
    [ -n "$first_save" ] || first_save="$id"
    last_save="$id"
    printf '{"id":%d,"cmd":"save_text_snippet","args":{"content":"outage %04d from B"}}\n' "$id" "$saved" \
      >&"${bridge_fd[B]}"
    saved=$((saved + 1))
    sleep "$pause"
  done
}

hub_join
save_snippets 80 0.01
link_b down
cut_started=$SECONDS
# Saved while B's session still retries its exchanges.
save_snippets 80 0.1
sync_status_until "B's session ends in the cut" B '.state != "connected"' 32
# Saved while no session runs (recovery cannot reach the room yet).
save_snippets 60 0.02
left=$((outage - SECONDS + cut_started))
[ "$left" -le 0 ] || sleep "$left"
link_b up
save_snippets 40 0.01

sync_status_until "B is back in A's room" B ".state == \"connected\" and .coordinatorPeerId == \"$hub_peer_a\"" 40
end=$((SECONDS + 45))
until held_by A; [ "$held_now" = "[$saved,$saved]" ] || [ "$SECONDS" -ge "$end" ]; do sleep 0.5; done
held_by A
rig_expect "A holds each of B's snippets once" "[$saved,$saved]" "$held_now"
held_by B
rig_expect "B holds each of its snippets once" "[$saved,$saved]" "$held_now"
failed="$(awk -v a="$first_save" -v b="$last_save" -F'[:,]' '/^\{"id":[0-9]+,"error"/ { if ($2 >= a && $2 <= b) n++ } END { print n + 0 }' \
  "$(bridge_log B)")"
rig_expect "every save succeeded" 0 "$failed"
sql_ids="$(sqlite3 -readonly "$(db_of A)" "SELECT count(*) FROM paste_items WHERE text_content LIKE 'outage % from B' AND id NOT LIKE 'lan-paste-%'" 2>/dev/null || echo '?')"
rig_expect "A's copies are received records" 0 "$sql_ids"

if [ "$rig_check_failed" != 0 ]; then
  echo "B's status over the run:" >&2
  bridge_events B lan-sync-status '[.state, .localPeerId, .coordinatorPeerId, .error, .sentChanges, (.fileWarnings | length)]' |
    uniq | tail -n 30 >&2
fi
hub_finish
