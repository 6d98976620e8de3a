#!/usr/bin/env bash
# bench_lan_bulk_exchange: bulk exchange between two `tovaline bridge` instances in the LAN rig.
# B in namespace b hosts (interval 3 s), member A in namespace a joins, then A saves COUNT text
# paste items (default 10,000), one save_text_snippet request each, sent back to back; B's
# database is read until it holds all of them. Figures (a benchmark: it reports, it never fails
# on time):
#   created_per_s  COUNT / seconds from A's first request to A's last reply
#   received_per_s COUNT / seconds from A's first request to B holding all COUNT items
#   ratio          received_per_s / created_per_s (target >= 0.5)
# Usage: bench_lan_bulk_exchange.sh LAN_PEER [COUNT]   (TOVALINE_EXE names the executable; by
# default the tovaline beside LAN_PEER). Needs the rig, jq and sqlite3.
set -euo pipefail
bench_count="${2:-10000}"
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed" >&2; exit 77; }
. "$(cd "$(dirname "$0")" && pwd)/hub_peer_rig.sh"

bench_db() { echo "$LAN_RIG_ROOT/homes/$1/home/.pelkaro/pelkaro.sqlite3"; }
now() { date +%s.%N; }

# B hosts, A joins.
bridge_start B b/B "$hp_tovaline"
bridge_ok "B switches LAN on" B set_lan_sync_enabled '{"enabled":true}'
bridge_ok "B hosts" B start_lan_sync "{\"deviceName\":\"Desk B\",\"intervalSeconds\":3,\"scope\":$hp_scope}"
hp_abort "B's room"
invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
bridge_start A a/A "$hp_tovaline"
bridge_ok "A switches LAN on" A set_lan_sync_enabled '{"enabled":true}'
bridge_ok "A joins" A join_lan_sync "$(jq -nc --arg i "$invitation" '{deviceName: "Desk A", invitation: $i}')"
hp_abort "A's join"

# Every request at once into A's input; the replies come as A gets through them.
first_id="${bridge_next_id[A]}"
last_id=$((first_id + bench_count - 1))
start="$(now)"
for ((i = 0; i < bench_count; i++)); do
  printf '{"id":%d,"cmd":"save_text_snippet","args":{"content":"bulk %06d from A"}}\n' $((first_id + i)) "$i"
done >&"${bridge_fd[A]}"
bridge_next_id[A]=$((last_id + 1))
while ! grep -q "^{\"id\":$last_id," "$(bridge_log A)"; do sleep 0.05; done
created="$(now)"
failed="$(grep -c '^{"id":[0-9]*,"error"' "$(bridge_log A)" || true)"

held=0
limit=$((SECONDS + 1800))
while [ "$held" -lt "$bench_count" ] && [ "$SECONDS" -lt "$limit" ]; do
  held="$(sqlite3 -readonly "$(bench_db b/B)" "SELECT count(*) FROM paste_items WHERE text_content LIKE 'bulk % from A'" 2>/dev/null || echo 0)"
  [ "$held" -ge "$bench_count" ] || sleep 0.2
done
received="$(now)"

awk -v n="$bench_count" -v s="$start" -v c="$created" -v r="$received" -v held="$held" -v failed="$failed" 'BEGIN {
  create_s = c - s; receive_s = r - s
  created_per_s = n / create_s; received_per_s = held / receive_s
  printf "bench_lan_bulk_exchange count=%d failed_saves=%d received=%d\n", n, failed, held
  printf "  created_per_s=%.1f (%.2f s)  received_per_s=%.1f (%.2f s)  ratio=%.2f (target >= 0.5)\n",
    created_per_s, create_s, received_per_s, receive_s, received_per_s / created_per_s
}'
for who in A B; do
  bridge_call "$who" stop_lan_sync '{}' 60 || true
  bridge_end "$who"
done
exit 0
