#!/usr/bin/env bash
# A stranger on the LAN without the key cannot take a room down: A in namespace a hosts at
# interval 3, B (b) and C (c) are members, and from namespace d a flood runs for two minutes
# (TOVALINE_FLOOD_SECONDS): 10,000 connects kept open and 40 sockets sending one byte every 2 s,
# each reopened as soon as the host closes it. Meanwhile B saves a text every 5 s; every one of
# them reaches C and A, B and C stay connected without an error that lasts, A keeps both, and A's
# threads and resident memory stay bounded. Skipped (77) without the rig, jq or sqlite3.
set -euo pipefail
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed" >&2; exit 77; }
hp_namespaces=4
. "$(cd "$(dirname "$0")" && pwd)/hub_rig.sh"

flood_seconds="${TOVALINE_FLOOD_SECONDS:-120}"

hub_join_three

# The tovaline process under A's bridge (the bridge's pid is the rig's wrapper around it).
tovaline_pid_of() {
  local pid="$1" child exe
  exe="$(readlink -f "$hp_tovaline")"
  for _ in 1 2 3 4 5 6; do
    [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && { echo "$pid"; return; }
    child="$(cat /proc/"$pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true)"
    [ -n "$child" ] || break
    pid="$child"
  done
  echo ""
}
host_pid="$(tovaline_pid_of "${bridge_pid[A]}")"
rig_expect "A's tovaline process is found" yes "$([ -n "$host_pid" ] && echo yes || echo no)"
hp_abort "finding A's process"
status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
threads_before="$(status_field "$host_pid" Threads)"
rss_before="$(status_field "$host_pid" VmRSS)"

flood_out="$LAN_RIG_ROOT/flood.out"
rig_background "$LAN_RIG_SCRIPT" exec d/D -- "$hp_peer" flood --invitation "$hp_invitation" \
  --held 10000 --slow 40 --seconds "$flood_seconds" >"$flood_out" 2>"$LAN_RIG_ROOT/flood.err"
flood_pid=$!
flood_end=$((SECONDS + flood_seconds))

# While the flood runs: B saves a text every 5 s; each sample notes the members' states, A's
# member count, and A's threads and memory.
made=0 most_threads=0 most_rss=0 states_seen="" peers_seen=""
while [ "$SECONDS" -lt "$flood_end" ]; do
  made=$((made + 1))
  bridge_ok "B saves text $made during the flood" B save_text_snippet "{\"content\":\"flood text $made\"}"
  for who in B C; do
    sync_status "$who"
    states_seen="$states_seen $(jq -r .state <<<"$bridge_result")"
  done
  sync_status A
  peers_seen="$peers_seen $(jq -r '.peers | length' <<<"$bridge_result")"
  threads="$(status_field "$host_pid" Threads)"
  rss="$(status_field "$host_pid" VmRSS)"
  [ "${threads:-0}" -gt "$most_threads" ] && most_threads="$threads"
  [ "${rss:-0}" -gt "$most_rss" ] && most_rss="$rss"
  sleep 5
done
wait "$flood_pid" || true
echo "flood: $(cat "$flood_out"); A's threads $threads_before before, at most $most_threads; resident $rss_before kB before, at most $most_rss kB" >&2

rig_expect "the flood ran" yes "$(jq -e '.connects >= 10000 and .mostOpen >= 1000' "$flood_out" >/dev/null 2>&1 && echo yes || cat "$flood_out" "$LAN_RIG_ROOT/flood.err")"
rig_expect "B and C stayed connected through the flood" "" "$(tr ' ' '\n' <<<"$states_seen" | grep -v -x -e connected -e '' || true)"
rig_expect "A kept both members through the flood" "" "$(tr ' ' '\n' <<<"$peers_seen" | grep -v -x -e 3 -e '' || true)"
# 24 members' and 8 strangers' connections at most, beside A's own threads.
rig_expect "A's threads stayed bounded" yes "$([ "$most_threads" -le $((threads_before + 32)) ] && echo yes || echo "$most_threads")"
# Under AddressSanitizer freed blocks are kept aside (up to 256 MB by default) to catch late uses:
# resident memory of the sanitizer's, not the host's.
rss_slack=204800
[ -n "${ASAN_OPTIONS:-}" ] && rss_slack=$((rss_slack + 262144))
rig_expect "A's memory stayed bounded" yes "$([ "$most_rss" -le $((rss_before + rss_slack)) ] && echo yes || echo "$most_rss kB")"

# Every text B made during the flood is on C and on A, once each.
for who in C A; do
  sql_until "$who holds B's $made flood texts" "$who" \
    "SELECT count(DISTINCT text_content) FROM paste_items WHERE text_content LIKE 'flood text %'" "$made" 20
done
# After the flood, the members' exchanges leave no error behind.
sync_status_until "B's exchanges go on without an error" B '.error == null and .state == "connected"' 10
sync_status_until "C's exchanges go on without an error" C '.error == null and .state == "connected"' 10

bridge_ok "C stops" C stop_lan_sync
bridge_end C
hub_finish
