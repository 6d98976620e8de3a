#!/usr/bin/env bash
# The host killed while its members' batches stream in loses nothing: A hosts a room of the three
# trusted devices A, B and C; B and C save text snippets back to back and A is killed (SIGKILL) once
# its store holds some of B's, with more acknowledged to B and C that A never passed on. C, the
# greatest id, hosts the next round and B joins it; then A starts again and rejoins C's round. Once
# the group is whole every device holds every snippet of B and of C exactly once. Skipped (77) without the rig,
# jq or sqlite3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tovaline="${TOVALINE_EXE:-$(dirname "$1")/tovaline}"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  command -v jq >/dev/null || { echo "SKIP: jq is not installed" >&2; exit 77; }
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed" >&2; exit 77; }
  [ -x "$tovaline" ] || { echo "FAIL: no tovaline executable at $tovaline (build the tovaline target)" >&2; exit 1; }
  TOVALINE_EXE="$tovaline" bash "$here/../../support/lan_netns.sh" --namespaces 3 -- bash "$0" "$@"
  exit
fi

. "$here/rig_checks.sh"
. "$here/bridge_rig.sh"
. "$here/trusted_trio.sh"

count=400
count_c=100
db_of() { echo "$(config_of "$1")/pelkaro.sqlite3"; }
# held_by NAME [FROM]: [all, distinct] of FROM's snippets (B's by default) in NAME's store, in
# held_now (read in this shell, not in a command substitution, so that the store's reader is kept).
held_now=""
held_by() {
  if rig_sql "$(db_of "$1")" \
    "SELECT '[' || count(*) || ',' || count(DISTINCT text_content) || ']' FROM paste_items
     WHERE text_content LIKE 'crash % from ${2:-B}'"; then
    held_now="$rig_sql_rows"
  else
    held_now='[]'
  fi
}

on_failure() {
  [ "$rig_check_failed" = 0 ] && return
  local who of_b
  for who in A B C; do
    held_by "$who"
    of_b="$held_now"
    held_by "$who" C
    echo "$who holds $of_b of B's, $held_now of C's" >&2
  done
  bridge_dump
}
trap on_failure EXIT

# --- A hosts, B and C join and come to remember the whole group.
for who in A B C; do start_device "$who"; done
abort_on "the launches"
scope='{"selection":{"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,"allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,"allTags":true,"tagNames":[]},"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,"pasteImages":true,"pasteFavorites":true,"files":false,"fileFavorites":true}'
bridge_ok "A hosts" A start_lan_sync "{\"deviceName\":\"Desk A\",\"intervalSeconds\":3,\"scope\":$scope}"
invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
abort_on "the host's start"
for who in B C; do
  bridge_ok "$who joins" "$who" join_lan_sync "$(jq -nc --arg n "Desk $who" --arg i "$invitation" '{deviceName: $n, invitation: $i}')"
done
abort_on "the joins"
sync_status_until "A lists both members" A '(.peers | length) == 3'
end=$((SECONDS + 20))
until [ "$(members_of B)" = "$all_three" ] && [ "$(members_of C)" = "$all_three" ] || [ "$SECONDS" -ge "$end" ]; do
  sleep 0.2
done
for who in B C; do rig_expect "$who remembers the whole group" "$all_three" "$(members_of "$who")"; done
for who in A B C; do bridge_ok "$who keeps automatic connection on" "$who" set_lan_auto_connect '{"enabled":true}'; done
abort_on "learning the group"

# --- B and C save their snippets back to back (replies checked at the end); A dies in the middle.
declare -A first_save last_save
save_snippets() {
  local who="$1" n="$2" i
  first_save[$who]="${bridge_next_id[$who]}"
  for ((i = 0; i < n; i++)); do
    printf '{"id":%d,"cmd":"save_text_snippet","args":{"content":"crash %04d from %s"}}\n' \
      $((first_save[$who] + i)) "$i" "$who"
  done >&"${bridge_fd[$who]}"
  bridge_next_id[$who]=$((first_save[$who] + n))
  last_save[$who]=$((first_save[$who] + n - 1))
}
save_snippets C "$count_c"
save_snippets B "$count"
end=$((SECONDS + 30))
# The first count of "[all,distinct]" read without a jq per poll ("[]" counts as 0), in held_count.
held_first() { local h; held_by "$1"; h="${held_now#[}"; h="${h%%[],]*}"; held_count="${h:-0}"; }
until held_first A; [ "$held_count" -ge 60 ] || [ "$SECONDS" -ge "$end" ]; do rig_nap 0.05; done
kill -KILL "${bridge_pid[A]}"
held_by A
held_at_kill="$held_now"
bridge_end A
rig_expect "A is killed" 137 "$bridge_exit"
rig_expect "A died before it held everything" yes "$([ "$(jq '.[0]' <<<"$held_at_kill")" -lt "$count" ] && echo yes || echo "$held_at_kill")"
abort_on "the kill"

# --- C hosts the next round, B joins it; A comes back and rejoins.
sync_status_until "C hosts the group again" C '.state == "hosting"' 50
peer_c="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
sync_status_until "B is connected to C" B ".state == \"connected\" and .coordinatorPeerId == \"$peer_c\"" 20
abort_on "the next round"
start_device A
sync_status_until "A is connected to C" A ".state == \"connected\" and .coordinatorPeerId == \"$peer_c\"" 25
sync_status_until "C lists all three" C '(.peers | length) == 3' 10
abort_on "A's return"

end=$((SECONDS + 40))
whole() {
  held_by A && [ "$held_now" = "[$count,$count]" ] && held_by C && [ "$held_now" = "[$count,$count]" ] &&
    held_by A C && [ "$held_now" = "[$count_c,$count_c]" ] && held_by B C && [ "$held_now" = "[$count_c,$count_c]" ]
}
until whole || [ "$SECONDS" -ge "$end" ]; do sleep 0.5; done
for who in A B C; do
  held_by "$who"
  rig_expect "$who holds each of B's snippets once" "[$count,$count]" "$held_now"
  held_by "$who" C
  rig_expect "$who holds each of C's snippets once" "[$count_c,$count_c]" "$held_now"
done
for who in B C; do
  failed="$(awk -v a="${first_save[$who]}" -v b="${last_save[$who]}" -F'[:,]' \
    '/^\{"id":[0-9]+,"error"/ { if ($2 >= a && $2 <= b) n++ } END { print n + 0 }' "$(bridge_log "$who")")"
  rig_expect "every save of $who succeeded" 0 "$failed"
done

for who in A B C; do
  bridge_ok "$who stops" "$who" stop_lan_sync
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
