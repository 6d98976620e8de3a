#!/usr/bin/env bash
# The exchange end to end: a peer in namespace a sends every request kind to a serving peer in
# namespace b, over IPv4 and over IPv6 link-local (and, in the rig's shared form, one process to
# another over the private loopback address and 127.0.0.1), and both sides see exactly what the
# other wrote: the server logs each request as sent (a file_write with the largest attachment), the
# sender prints each scripted answer as written (a file read with the largest data). Refusals on
# the way (wrong key, nobody listening, an address off the local network) reach the sender as
# their codes, and a refused request is never handled. Two senders sending every kind at once to
# one server get the same answers, and each request is handled once.
set -euo pipefail
peer="$1"
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="$here/fixtures"
. "$here/rig_checks.sh"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  rig="$here/../../support/lan_netns.sh"
  bash "$rig" --namespaces 3 -- bash "$0" "$peer" bridge || exit
  bash "$rig" --shared -- bash "$0" "$peer" shared || exit
  exit 0
fi

# name | listen address | the address the sender's requests come from
case "$2" in
  bridge)
    sender=a server=b burst_senders=(a c) burst_address=192.168.77.2:7102
    transports=(
      "ipv4|192.168.77.2:7100|192.168.77.1:"
      "ipv6|[fe80::77:2%lan0]:7101|[fe80::77:1%lan0]:"
    )
    ;;
  shared)
    sender=member server=host burst_senders=(member other) burst_address=10.77.0.1:7102
    transports=(
      "private|10.77.0.1:7100|10.77.0.1:"
      "loopback|127.0.0.1:7101|127.0.0.1:"
    )
    ;;
esac

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
wrong_key=100102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
work="$LAN_RIG_ROOT/exchange"
mkdir -p "$work"

# The largest attachment in each direction, of bytes no text encoding would keep.
head -c 524288 /dev/urandom >"$work/write.bin"
head -c 524288 /dev/urandom >"$work/read.bin"
# The scripted answer's response text for a request kind (the answer without a kind otherwise).
declare -A answer_for=()
while IFS= read -r line; do
  response="${line#*\"response\":}"
  response="${response%\}}"
  if [ "${line#\{\"kind\":\"}" != "$line" ]; then
    kind="${line#\{\"kind\":\"}"
    answer_for["${kind%%\"*}"]="$response"
  else
    answer_for[default]="$response"
  fi
done <"$fixtures/answers.jsonl"
# A file read is answered as every other kind, with a file reply carrying the largest data.
answer_for[file_read]="{\"fileReply\":{\"offset\":4096,\"receipts\":[],\"paused\":false,\"cancelled\":false},${answer_for[default]#\{}"
cp "$fixtures/answers.jsonl" "$work/answers.jsonl"
printf '{"kind":"file_read","data":"%s","response":%s}\n' "$(base64 -w0 "$work/read.bin")" "${answer_for[file_read]}" \
  >>"$work/answers.jsonl"

for transport in "${transports[@]}"; do
  IFS='|' read -r name address _ <<<"$transport"
  rig_start "$server" "$work/$name.ready" "$peer" serve --listen "$address" --key "$key" \
    --answers "$work/answers.jsonl" --log "$work/$name.log"
done

# What the server logs for REQUEST of KIND, up to the sender's address; sets `extra` to the
# sender's options for it.
rig_logged_for() {
  extra=()
  logged="{\"request\":$1"
  if [ "$2" = file_write ]; then
    extra=(--attachment "$work/write.bin")
    logged="$logged,\"attachment\":\"$(base64 -w0 "$work/write.bin")\""
  fi
}

sent=0
while IFS= read -r request; do
  kind="${request#\{\"kind\":\"}"
  kind="${kind%%\"*}"
  expected="${answer_for[$kind]:-${answer_for[default]}}"
  rig_logged_for "$request" "$kind"
  for transport in "${transports[@]}"; do
    IFS='|' read -r name address from <<<"$transport"
    rm -f "$work/reply.bin"
    answer="$("$LAN_RIG_SCRIPT" exec "$sender" -- "$peer" send --to "$address" --key "$key" "${extra[@]}" \
      --reply-data "$work/reply.bin" <<<"$request" || true)"
    rig_expect "$kind over $name: the answer" "$expected" "$answer"
    last="$(tail -n 1 "$work/$name.log")"
    rig_expect "$kind over $name: the logged request" "$logged" "${last%,\"from\":*}"
    rig_expect_prefix "$kind over $name: the sender" ",\"from\":\"$from" "${last:${#logged}}"
    case "$kind" in
      file_read) cmp -s "$work/read.bin" "$work/reply.bin" || rig_expect "$kind over $name: the reply's data" same differs ;;
      file_status) rig_expect "$kind over $name: a file reply without data" 0 "$(stat -c %s "$work/reply.bin" 2>/dev/null || echo none)" ;;
      *) rig_expect "$kind over $name: no file reply" no "$([ -e "$work/reply.bin" ] && echo yes || echo no)" ;;
    esac
  done
  sent=$((sent + 1))
done <"$fixtures/requests.jsonl"

heartbeat='{"kind":"heartbeat","peer_id":"peer-a"}'
rig_send_heartbeat() {
  "$LAN_RIG_SCRIPT" exec "$sender" -- "$peer" send --to "$1" --key "$2" <<<"$heartbeat" || true
}
for transport in "${transports[@]}"; do
  IFS='|' read -r name address _ <<<"$transport"
  rig_expect "a heartbeat over $name under another key" SYNC_AUTH_FAILED "$(rig_send_heartbeat "$address" "$wrong_key")"
  rig_expect_prefix "a heartbeat over $name to a port nobody listens on" "SYNC_PEER_UNREACHABLE: " \
    "$(rig_send_heartbeat "${address%:*}:7199" "$key")"
done
rig_expect "a heartbeat to an address off the local network" SYNC_ADDRESS_NOT_LOCAL \
  "$(rig_send_heartbeat 203.0.113.9:7100 "$key")"

# Every kind from two senders at once to one server: each answered as alone, each handled once.
rig_start "$server" "$work/burst.ready" "$peer" serve --listen "$burst_address" --key "$key" \
  --answers "$work/answers.jsonl" --log "$work/burst.log"
burst_kinds=() burst_pids=()
: >"$work/burst.expected"
while IFS= read -r request; do
  kind="${request#\{\"kind\":\"}"
  kind="${kind%%\"*}"
  rig_logged_for "$request" "$kind"
  for who in "${burst_senders[@]}"; do
    "$LAN_RIG_SCRIPT" exec "$who" -- "$peer" send --to "$burst_address" --key "$key" "${extra[@]}" \
      <<<"$request" >"$work/burst.${#burst_kinds[@]}" &
    burst_pids+=($!)
    burst_kinds+=("$kind")
    printf '%s\n' "$logged" >>"$work/burst.expected"
  done
done <"$fixtures/requests.jsonl"
for i in "${!burst_kinds[@]}"; do
  wait "${burst_pids[$i]}" || true
  kind="${burst_kinds[$i]}"
  rig_expect "$kind among many at once: the answer" "${answer_for[$kind]:-${answer_for[default]}}" "$(cat "$work/burst.$i")"
done
rig_expect "many at once: each request logged once, whole" "$(LC_ALL=C sort "$work/burst.expected")" \
  "$(sed 's/,"from":"[^"]*"}$//' "$work/burst.log" | LC_ALL=C sort)"

# Each request was handled once, and no refused one was handled at all.
for transport in "${transports[@]}"; do
  IFS='|' read -r name _ _ <<<"$transport"
  rig_expect "requests handled over $name" "$sent" "$(wc -l <"$work/$name.log")"
done
rig_done
