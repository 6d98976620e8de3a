#!/usr/bin/env bash
# The peer program refuses a mistaken invocation or unreadable input before it touches the
# network: status 2 and a reason that names what is wrong.
set -euo pipefail
peer="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/rig_checks.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
to=(--to 127.0.0.1:9)

# rig_refused WHAT EXPECTED_START COMMAND... (standard input from $input)
input=/dev/null
rig_refused() {
  local what="$1" expected="$2" status=0 said
  shift 2
  said="$("$peer" "$@" <"$input" 2>&1 >/dev/null)" || status=$?
  said="${said%%$'\n'*}"
  rig_expect "$what: status" 2 "$status"
  rig_expect_prefix "$what: reason" "lan_peer: $expected" "$said"
}

rig_refused "no command" "no command given"
rig_refused "an unknown command" "unknown command 'fly'" fly
rig_refused "a missing option" "missing option --text" probe "${to[@]}"
rig_refused "an option without its value" "option --text needs a value" probe "${to[@]}" --text
rig_refused "an option given twice" "option --to is given twice" probe "${to[@]}" "${to[@]}" --text t
rig_refused "an unknown option" "unknown option --from" probe --from 127.0.0.1:9 --text t
rig_refused "a bare word" "expected an option --name, got 'to'" probe to 127.0.0.1:9 --text t

for address in 192.168.77.2 192.168.77.2:0 192.168.77.2:65536 192.168.77.2:7x 192.168.77.2: \
  fe80::77:2:7000 "[fe80::77:2]7000" "[192.168.77.2]:7000" host.example:7000 "[fe80::77:2%no-such-if]:7000"; do
  rig_refused "address $address" "bad address '$address'" probe --to "$address" --text t
done

for bad_key in "${key:1}" "${key}0" "zz${key:2}" "-1${key:2}" "+1${key:2}" "0x${key:2}"; do
  rig_refused "key $bad_key" "the group key must be 64 hexadecimal digits" send "${to[@]}" --key "$bad_key"
done

input="$work/heartbeat.json"
echo '{"kind":"heartbeat","peer_id":"peer-a"}' >"$input"
echo x >"$work/bytes"
rig_refused "an attachment for a heartbeat" "--attachment goes only with a file_write request" \
  send "${to[@]}" --key "$key" --attachment "$work/bytes"
for request in '{"kind":"heartbeat"}' '{"kind":"heartbeat","peer_id":"a","peer_id":"b"}' \
  '{"kind":"heartbeat","peer_id":"a","extra":1}' '{"kind":"fly","peer_id":"a"}' '{"kind":"heartbeat","peer_id":"a"} {}' ''; do
  printf '%s' "$request" >"$work/request.json"
  input="$work/request.json"
  rig_refused "request $request" "standard input holds no request: SYNC_INVALID_MESSAGE" send "${to[@]}" --key "$key"
done
input=/dev/null

# Answers files: each line | the reason after the file's name
response='{"error":null,"peerId":"b","coordinatorPeerId":"b","cursor":1,"intervalSeconds":30,"scope":{"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,"pasteImages":true,"pasteFavorites":true,"files":true,"fileFavorites":true},"peers":[],"events":[]}'
with_reply="${response/\{\"error\"/\{\"fileReply\":\{\"offset\":0,\"receipts\":[]\},\"error\"}"
answer_cases=(
  "{\"kind\":\"heartbeat\",\"response\":$response}|: no answer without a kind, for the kinds it does not name"
  "{\"response\":$response}\n{\"response\":$response}| line 2: a second answer without a kind"
  "{\"response\":$response}\n\n{\"kind\":\"leave\",\"response\":$response}\n{\"kind\":\"leave\",\"response\":$response}| line 4: a second answer for leave"
  "{\"data\":\"AAEC\",\"response\":$response}| line 1: data needs a response with a fileReply"
  "{\"data\":\"AAE\",\"response\":$with_reply}| line 1: data: "
  "{\"response\":$response,\"extra\":1}| line 1: "
  "{\"response\":${response/\"cursor\":1,/}}| line 1: "
)
for entry in "${answer_cases[@]}"; do
  printf "${entry%%|*}\n" >"$work/answers.jsonl"
  rig_refused "answers ${entry%%|*}" "$work/answers.jsonl${entry#*|}" \
    serve --listen 127.0.0.1:9 --key "$key" --answers "$work/answers.jsonl" --log "$work/log"
done
rig_refused "a missing answers file" "cannot read the answers file $work/none" \
  serve --listen 127.0.0.1:9 --key "$key" --answers "$work/none" --log "$work/log"
# The answers that were refused left no log behind and opened no listener.
rig_expect "no log of a refused start" no "$([ -e "$work/log" ] && echo yes || echo no)"
rig_done
