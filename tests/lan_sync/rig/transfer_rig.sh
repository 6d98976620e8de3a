# Requests to `tovaline bridge` processes beyond bridge_call's one command at a time (sourced after
# bridge_rig.sh): a request written without waiting (a long send whose progress is polled
# meanwhile, or a cancel that must reach it), any request object (a raw body with headers, a
# script for the page, a menu item), and a call repeated until its result holds.

# bridge_send_object NAME OBJECT_JSON: writes the object with the next id of NAME added, without
# waiting; sent_id is that id.
sent_id=""
bridge_send_object() {
  sent_id="${bridge_next_id[$1]}"
  bridge_next_id[$1]=$((sent_id + 1))
  jq -c --argjson id "$sent_id" '{id: $id} + .' <<<"$2" >&"${bridge_fd[$1]}"
}

# bridge_send NAME CMD ARGS_JSON: a command written without waiting.
bridge_send() { bridge_send_object "$1" "{\"cmd\":\"$2\",\"args\":$3}"; }

# bridge_wait NAME ID [LIMIT_SECONDS]: the reply to request ID, as bridge_call sets it.
bridge_wait() {
  local name="$1" id="$2" limit="${3:-60}"
  if ! bridge_await "$name" "$id" "$limit"; then
    bridge_reply="" bridge_result="" bridge_error="no reply"
    printf 'FAIL bridge %s: no reply to request %s\n' "$name" "$id" >&2
    rig_check_failed=1
    return 1
  fi
  bridge_take_reply
}

# bridge_object NAME OBJECT_JSON [LIMIT_SECONDS]: sends the request object and waits for its reply.
bridge_object() {
  bridge_send_object "$1" "$2"
  bridge_wait "$1" "$sent_id" "${3:-30}"
}

# call_until WHAT NAME CMD ARGS_JSON FILTER [LIMIT_SECONDS]: calls CMD until FILTER holds over its
# result (an error result does not count); the last result stays in bridge_result.
call_until() {
  local what="$1" name="$2" cmd="$3" args="$4" filter="$5" limit="${6:-20}" end polls=0
  end=$((SECONDS + limit))
  while :; do
    bridge_call "$name" "$cmd" "$args" 60 "$filter" || return 0
    polls=$((polls + 1))
    [ -z "$bridge_error" ] && [ "$bridge_holds" = yes ] && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      rig_expect "$what (within ${limit} s)" "$filter" "${bridge_error:-$bridge_result}"
      return 0
    fi
    bridge_pause "$name" "$polls"
  done
}

# send_args NAME PATH TARGETS_JSON REQUEST_ID (peer ids in peer_of): transfer_lan_path's arguments.
declare -A peer_of
send_args() {
  jq -nc --arg me "${peer_of[$1]}" --arg path "$2" --argjson targets "$3" --arg rid "$4" \
    '{localPeerId: $me, path: $path, targets: $targets, requestId: $rid}'
}

# targets_json NAME...: the peer ids of the named bridges as a JSON array.
targets_json() {
  local t out="[]"
  for t in "$@"; do out="$(jq -c --arg p "${peer_of[$t]}" '. + [$p]' <<<"$out")"; done
  echo "$out"
}

# rid_args NAME REQUEST_ID: {localPeerId, requestId} of NAME.
rid_args() { jq -nc --arg me "${peer_of[$1]}" --arg rid "$2" '{localPeerId: $me, requestId: $rid}'; }
