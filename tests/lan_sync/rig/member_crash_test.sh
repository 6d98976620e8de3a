#!/usr/bin/env bash
# A member that crashes receives, once it is back, everything the room made while it was away.
# A hosts at interval 3; B and C join and come to remember the whole group. C saves snippets at a
# steady pace; B is killed (SIGKILL) once the first of them have reached it and is started again
# at once: its group recovery resumes the room under B's old peer id while A still holds B's
# member record. Then B is killed again and kept away past the expiry (24 s) while C and A save
# more, and started again. Afterwards every device holds every snippet exactly once.
# Skipped (77) without the rig, jq or sqlite3.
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

on_failure() { [ "$rig_check_failed" = 0 ] || bridge_dump; }
trap on_failure EXIT

sync_status() { bridge_ok "$1's sync status" "$1" get_lan_sync_status; }

# held NAME: [snippets held, distinct snippets held] in NAME's database, in held_now (read in this
# shell, not in a command substitution, so that the store's reader is kept).
held_now=""
held() {
  if rig_sql "$(config_of "$1")/pelkaro.sqlite3" \
    "SELECT json_array(count(*), count(DISTINCT text_content)) FROM paste_items WHERE text_content LIKE 'crash % from %'"; then
    held_now="$rig_sql_rows"
  else
    held_now='[0,0]'
  fi
}

# save_in_background NAME FROM COUNT: NAME saves COUNT snippets numbered from FROM, 20 ms apart,
# from a background writer; save_pid is the writer, save_last_id the id of its last request.
save_pid="" save_last_id=""
save_in_background() {
  local name="$1" from="$2" count="$3" first
  first="${bridge_next_id[$name]}"
  save_last_id=$((first + count - 1))
  bridge_next_id[$name]=$((save_last_id + 1))
  (
    for ((i = 0; i < count; i++)); do
      printf '{"id":%d,"cmd":"save_text_snippet","args":{"content":"crash %05d from %s"}}\n' \
        $((first + i)) $((from + i)) "$name"
      sleep 0.02
    done >&"${bridge_fd[$name]}"
  ) &
  save_pid=$!
}

# saves_done NAME: waits for the background writer and the reply to its last request.
saves_done() {
  wait "$save_pid"
  bridge_await "$1" "$save_last_id" 30 || true
  rig_expect "$1's saves all succeed" 0 "$(grep -c '^{"id":[0-9]*,"error"' "$(bridge_log "$1")" || true)"
}

# held_until WHAT NAME EXPECTED [LIMIT]: polls held NAME until it gives EXPECTED.
held_until() {
  local end=$((SECONDS + ${4:-20})) got
  while :; do
    held "$2"
    got="$held_now"
    [ "$got" = "$3" ] && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      rig_expect "$1" "$3" "$got"
      return 0
    fi
    sleep 0.2
  done
}

# --- A hosts, B and C join, and all three come to remember the group.
for who in A B C; do start_device "$who"; done
abort_on "the launches"
scope='{"selection":{"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,"allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,"allTags":true,"tagNames":[]},"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,"pasteImages":true,"pasteFavorites":true,"files":false,"fileFavorites":true}'
bridge_ok "A hosts" A start_lan_sync "{\"deviceName\":\"Desk A\",\"intervalSeconds\":3,\"scope\":$scope}"
invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
abort_on "the host's start"
for who in B C; do
  bridge_ok "$who joins" "$who" join_lan_sync "$(jq -nc --arg n "Desk $who" --arg i "$invitation" '{deviceName: $n, invitation: $i}')"
  rig_expect "$who is connected" '"connected"' "$(jq_of "$bridge_result" .state)"
done
abort_on "the joins"
sync_status B
peer_b="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
sync_status_until "A lists both members" A '(.peers | length) == 3'
end=$((SECONDS + 20))
until [ "$(members_of B)" = "$all_three" ] || [ "$SECONDS" -ge "$end" ]; do sleep 0.2; done
rig_expect "B remembers the whole group" "$all_three" "$(members_of B)"
bridge_ok "B keeps automatic connection on" B set_lan_auto_connect '{"enabled":true}'
# C's records reach members that joined before its previous exchange.
sleep 7
abort_on "learning the group"

# restart_b: B starts again and its recovery resumes A's room under B's old peer id.
restart_b() {
  start_device B
  sync_status_until "B is back in A's room under its peer id" B \
    ".state == \"connected\" and .localPeerId == \"$peer_b\"" 20
}

# --- B crashes in the middle of C's snippets and comes straight back.
save_in_background C 0 300
end=$((SECONDS + 20))
# The first count of "[all,distinct]" read without a jq per poll, in held_count.
held_first() { local h; held "$1"; h="${held_now#[}"; held_count="${h%%,*}"; }
until held_first B; [ "$held_count" -gt 0 ] || [ "$SECONDS" -ge "$end" ]; do rig_nap 0.05; done
bridge_end B KILL
rig_expect "B is killed" 137 "$bridge_exit"
held B
at_kill="$(jq '.[0]' <<<"$held_now")"
rig_expect "B was killed in the middle" yes "$([ "$at_kill" -gt 0 ] && [ "$at_kill" -lt 300 ] && echo yes || echo "$at_kill")"
restart_b
saves_done C
abort_on "the first crash"
for who in A B C; do held_until "$who holds C's 300 snippets once each" "$who" '[300,300]'; done
abort_on "the first catch-up"

# --- B crashes again and stays away past the expiry while C and A save more.
bridge_end B KILL
save_in_background C 300 100
saves_done C
for ((i = 0; i < 50; i++)); do
  bridge_call A save_text_snippet "$(printf '{"content":"crash %05d from A"}' "$i")" >/dev/null || true
done
sync_status_until "A's members lose the silent B" A "(.peers | map(.id) | index(\"$peer_b\")) == null" 32
restart_b
for who in A B C; do held_until "$who holds all 450 snippets once each" "$who" '[450,450]' 25; done
sync_status B
# The room kept B's cursor both times: nothing to warn of.
rig_expect "B shows no error and no missed changes" '[null,[]]' "$(jq_of "$bridge_result" '[.error, .fileWarnings]')"

for who in B C A; do
  bridge_ok "$who stops" "$who" stop_lan_sync
  bridge_end "$who"
  rig_expect "$who ends when its input closes" 0 "$bridge_exit"
done
rig_done
