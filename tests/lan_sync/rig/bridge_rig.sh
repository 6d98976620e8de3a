# `tovaline bridge` processes driven from a rig script (sourced after rig_checks.sh): each bridge
# runs as one WHO of the rig, reads requests from a pipe of its own and writes its lines to a log,
# and the script waits for each reply. Needs jq.

declare -A bridge_fd bridge_pid bridge_next_id
bridge_reply=""   # the last reply line
bridge_result=""  # the last reply's "ok" value (compact JSON)
bridge_error=""   # the last reply's "error" text, empty when it succeeded

bridge_log() { echo "$LAN_RIG_ROOT/bridge-$1.out"; }

# Closes this shell's ends of the bridges' input pipes (in a child about to start a program): a
# program that kept one would hold that bridge's input open after the script closed it.
bridge_close_inputs() {
  local fd
  for fd in "${bridge_fd[@]}"; do exec {fd}>&-; done
}

# rig_background COMMAND...: runs COMMAND in the background without the bridges' input pipes;
# redirections given to the call apply to COMMAND. $! is its pid.
rig_background() {
  (
    bridge_close_inputs
    exec "$@"
  ) &
}

# bridge_start NAME WHO TOVALINE [ENV=VALUE...]: starts `TOVALINE bridge` as WHO.
bridge_start() {
  local name="$1" who="$2" exe="$3" fifo="$LAN_RIG_ROOT/bridge-$1.in" fd
  shift 3
  rm -f "$fifo"
  mkfifo "$fifo"
  # Emptied here, not only by the child's redirection, which runs later: a bridge started again
  # under the same name would otherwise have its first reply read from the last one's log.
  : >"$(bridge_log "$name")"
  (
    bridge_close_inputs
    exec "$LAN_RIG_SCRIPT" exec "$who" -- env LANG=C.UTF-8 "$@" "$exe" bridge <"$fifo" >"$(bridge_log "$name")" \
      2>"$LAN_RIG_ROOT/bridge-$name.err"
  ) &
  bridge_pid[$name]=$!
  exec {fd}>"$fifo"
  bridge_fd[$name]=$fd
  bridge_next_id[$name]=1
}

# bridge_call NAME CMD [ARGS_JSON [LIMIT_SECONDS]]: sends the request and waits for its reply.
# Sets bridge_reply, bridge_result and bridge_error; fails (status 1) when no reply came.
bridge_call() {
  local name="$1" cmd="$2" args="${3:-}" limit="${4:-20}" id line tries=0
  [ -n "$args" ] || args='{}'
  id="${bridge_next_id[$name]}"
  bridge_next_id[$name]=$((id + 1))
  printf '{"id":%d,"cmd":"%s","args":%s}\n' "$id" "$cmd" "$args" >&"${bridge_fd[$name]}"
  while :; do
    line="$(grep -m1 "^{\"id\":$id," "$(bridge_log "$name")" || true)"
    [ -z "$line" ] || break
    if ! kill -0 "${bridge_pid[$name]}" 2>/dev/null || [ "$tries" -ge $((limit * 50)) ]; then
      bridge_reply="" bridge_result="" bridge_error="no reply"
      printf 'FAIL bridge %s: no reply to %s %s\n' "$name" "$cmd" "$args" >&2
      rig_check_failed=1
      return 1
    fi
    tries=$((tries + 1))
    sleep 0.02
  done
  bridge_reply="$line"
  bridge_result="$(jq -c '.ok' <<<"$line")"
  bridge_error="$(jq -r '.error // empty' <<<"$line")"
}

# bridge_ok WHAT NAME CMD [ARGS_JSON]: the call must succeed.
bridge_ok() {
  local what="$1"
  shift
  bridge_call "$@" || return 0
  rig_expect "$what: no error" "" "$bridge_error"
}

# bridge_fails WHAT CODE NAME CMD [ARGS_JSON]: the call must fail with CODE.
bridge_fails() {
  local what="$1" code="$2"
  shift 2
  bridge_call "$@" || return 0
  rig_expect "$what" "$code" "$bridge_error"
}

# jq_of JSON FILTER: the filter's compact output.
jq_of() { jq -c "$2" <<<"$1"; }

# bridge_events NAME EVENT [JQ_FILTER]: the payloads of EVENT that NAME has written so far (one
# compact JSON line each), or FILTER of each.
bridge_events() {
  jq -c --arg event "$2" "select(.event == \$event) | .payload | ${3:-.}" "$(bridge_log "$1")"
}

# bridge_status_until WHAT NAME FILTER [LIMIT_SECONDS]: asks NAME for its discovery status until
# FILTER (a jq expression over the status) holds; on time-out the last status is reported.
# bridge_result holds the last status.
bridge_status_until() { bridge_until "$1" "$2" get_lan_discovery_status "$3" "${4:-10}"; }

# bridge_until WHAT NAME CMD FILTER [LIMIT_SECONDS]: the same for the reply of CMD (no arguments).
bridge_until() {
  local what="$1" name="$2" cmd="$3" filter="$4" limit="${5:-10}" end
  end=$((SECONDS + limit))
  while :; do
    bridge_call "$name" "$cmd" || return 0
    if [ -n "$bridge_error" ]; then
      rig_expect "$what: the status answers" "" "$bridge_error"
      return 0
    fi
    jq -e "$filter" <<<"$bridge_result" >/dev/null && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      rig_expect "$what (within ${limit} s)" "$filter" "$bridge_result"
      return 0
    fi
    sleep 0.1
  done
}

# bridge_end NAME [SIGNAL] [LIMIT_SECONDS]: closes the bridge's input (after sending SIGNAL, when
# given) and waits for it to end. Sets bridge_exit to its exit status, or "running" when it
# outlived the limit. Not for a command substitution: the bridge is a child of this shell.
bridge_exit=""
bridge_end() {
  local name="$1" signal="${2:-}" limit="${3:-10}" pid tries=0 status=0
  pid="${bridge_pid[$name]}"
  [ -z "$signal" ] || kill "-$signal" "$pid" 2>/dev/null || true
  exec {bridge_fd[$name]}>&-
  # An ended child stays a zombie ("Z") until it is waited for.
  while [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    tries=$((tries + 1))
    if [ "$tries" -ge $((limit * 50)) ]; then
      bridge_exit=running
      return 0
    fi
    sleep 0.02
  done
  wait "$pid" || status=$?
  bridge_exit="$status"
}

# bridge_dump: every bridge's output and errors, after a failure.
bridge_dump() {
  local f
  for f in "$LAN_RIG_ROOT"/bridge-*.out "$LAN_RIG_ROOT"/bridge-*.err; do
    [ -e "$f" ] || continue
    echo "== $f" >&2
    tail -c 4000 "$f" >&2
  done
}
