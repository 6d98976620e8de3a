#!/usr/bin/env bash
# The peer's member mode refuses a mistaken invocation or script step before it sends anything:
# status 2, a reason that names what is wrong (never the invitation's text), nothing printed on
# standard output and no state written.
set -euo pipefail
peer="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/rig_checks.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
# Nobody listens on port 9: a step that got as far as sending would print its transport error.
target=(--to 127.0.0.1:9 --key "$key")

# member_refused WHAT EXPECTED_START STEPS ARG...: runs `member ARG...` with STEPS as its input.
member_refused() {
  local what="$1" expected="$2" steps="$3" status=0 said
  shift 3
  rm -f "$work/state.json" "$work/out"
  said="$("$peer" member "$@" <<<"$steps" 2>&1 >"$work/out")" || status=$?
  said="${said%%$'\n'*}"
  rig_expect "$what: status" 2 "$status"
  rig_expect_prefix "$what: reason" "lan_peer: $expected" "$said"
  rig_expect "$what: nothing printed" "" "$(cat "$work/out")"
  rig_expect "$what: no state written" no "$([ -e "$work/state.json" ] && echo yes || echo no)"
}

state=(--state "$work/state.json")
member_refused "no state file named" "missing option --state" heartbeat "${target[@]}"
member_refused "no host" "give --invitation, or --to and --key" heartbeat "${state[@]}"
member_refused "a key without an address" "give --invitation, or --to and --key" heartbeat --key "$key" "${state[@]}"
member_refused "an invitation and an address" "--invitation goes without --to and --key" heartbeat \
  --invitation x --to 127.0.0.1:9 "${state[@]}"
member_refused "a bad key" "the group key must be 64 hexadecimal digits" heartbeat --to 127.0.0.1:9 --key 00 "${state[@]}"

# A refused invitation is named by its code alone: the text carries the group key.
secret_invitation="tovaline-sync://192.168.77.1:7000/not-a-key-Zq8vW3secret"
said="$("$peer" member --invitation "$secret_invitation" "${state[@]}" <<<heartbeat 2>&1 >/dev/null || true)"
rig_expect_prefix "a bad invitation" "lan_peer: the invitation is refused: SYNC_INVALID_INVITATION" "$said"
rig_expect "the refusal does not show the invitation" no "$(grep -q Zq8vW3secret <<<"$said" && echo yes || echo no)"
public="tovaline-sync://203.0.113.9:7000/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
member_refused "an invitation off the local network" "the invitation is refused: SYNC_ADDRESS_NOT_LOCAL" heartbeat \
  --invitation "$public" "${state[@]}"

# Steps: the text | the reason after "script line N: ".
while IFS='|' read -r steps reason; do
  member_refused "steps '$steps'" "$reason" "$(printf "$steps")" "${target[@]}" "${state[@]}"
done <<'EOF'
fly|script line 1: unknown step 'fly'
# a comment\n\nfly|script line 3: unknown step 'fly'
exchange news=2|script line 1: 'exchange' takes no 'news'
exchange new|script line 1: expected key=value, got 'new'
exchange new=1 new=2|script line 1: 'new' is given twice
exchange new=x|script line 1: new must be a number, got 'x'
exchange new=-1|script line 1: new must be a number, got '-1'
exchange created=false|script line 1: kind= and created= go with key=
exchange key=a:b kind=fly|script line 1: kind= is not a record kind: fly
exchange key=a:b created=no|script line 1: created must be true or false, got 'no'
repeat|script line 1: repeat needs an earlier exchange
join|script line 1: join needs name=
resume_join name=B|script line 1: resume_join needs name= and device=
file_control paused=true|script line 1: file_control needs key=
transfer id=t1|script line 1: transfer needs id= and targets=
transfer targets=|script line 1: transfer needs id= and targets=
transfer id=t1 targets= created=maybe|script line 1: created must be true or false, got 'maybe'
file_status peer=host|script line 1: file_status needs key=
silent count=0|script line 1: count= must be 1 to 256
EOF

# A state file that is not one is refused before anything is sent.
echo '{"peerId":"a","sequence":"one"}' >"$work/bad-state.json"
status=0
said="$("$peer" member "${target[@]}" --state "$work/bad-state.json" <<<heartbeat 2>&1 >"$work/out")" || status=$?
rig_expect "a corrupt state file: status" 2 "$status"
rig_expect_prefix "a corrupt state file: reason" "lan_peer: the state file $work/bad-state.json: " "$said"
rig_expect "a corrupt state file: nothing printed" "" "$(cat "$work/out")"

# A good step before a bad one is taken and saved; the bad one stops the script.
status=0
"$peer" member "${target[@]}" "${state[@]}" <<<$'heartbeat peer=p1\nfly\nheartbeat peer=p2' >"$work/out" 2>/dev/null ||
  status=$?
rig_expect "a bad second step: status" 2 "$status"
rig_expect "a bad second step: only the first was taken" '["heartbeat"]' "$(jq -sc 'map(.step)' "$work/out")"
rig_expect_prefix "a bad second step: its transport error" '"SYNC_PEER_UNREACHABLE: ' "$(jq -c '.error' "$work/out")"
rig_expect "a bad second step: the state was saved" yes "$([ -s "$work/state.json" ] && echo yes || echo no)"
rig_done
