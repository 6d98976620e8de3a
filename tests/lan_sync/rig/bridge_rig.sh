# `tovaline bridge` processes driven from a rig script (sourced after rig_checks.sh): each bridge
# runs as one WHO of the rig, reads requests from a pipe of its own and writes its lines to a log,
# and the script waits for each reply. Needs jq.

declare -A bridge_fd bridge_pid bridge_next_id
bridge_reply=""   # the last reply line
bridge_result=""  # the last reply's "ok" value (compact JSON)
bridge_error=""   # the last reply's "error" text, empty when it succeeded
bridge_holds=""   # whether the last call's filter held over its result (yes or no)

# Each bridge's log is read as it grows through a descriptor of this shell's own, each line once;
# the replies are kept by id until a call takes them, the events stay in the log for the scripts'
# own reads. (Scanning the whole log again at every poll and a jq per field made the waits cost
# more processor time than the bridges themselves.)
declare -A bridge_log_fd bridge_log_rest bridge_replies

bridge_log() { echo "$LAN_RIG_ROOT/bridge-$1.out"; }

# Closes this shell's ends of the bridges' input pipes (in a child about to start a program): a
# program that kept one would hold that bridge's input open after the script closed it. The logs'
# readers, the store readers' pipes and the pause's pipe go as well: they are the script's alone.
bridge_close_inputs() {
  local fd
  for fd in "${bridge_fd[@]}"; do exec {fd}>&-; done
  for fd in "${bridge_log_fd[@]}"; do exec {fd}<&-; done
  rig_sql_close_all
  jq_kept_close_all
  if [ -n "${rig_nap_fd:-}" ]; then
    exec {rig_nap_fd}<&-
    rig_nap_fd=""
  fi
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
  # In a session of its own (setsid execs in place: the pid stays the bridge's): a bridge a script
  # freezes with SIGSTOP is then never in a process group that the end of another process leaves
  # orphaned, which the kernel would hang up.
  (
    bridge_close_inputs
    exec "$LAN_RIG_SCRIPT" exec "$who" -- setsid env LANG=C.UTF-8 "$@" "$exe" bridge <"$fifo" >"$(bridge_log "$name")" \
      2>"$LAN_RIG_ROOT/bridge-$name.err"
  ) &
  bridge_pid[$name]=$!
  exec {fd}>"$fifo"
  bridge_fd[$name]=$fd
  bridge_next_id[$name]=1
  # The log's reader starts afresh with the new log; replies kept from a bridge of the same name
  # before are dropped.
  if [ -n "${bridge_log_fd[$name]:-}" ]; then exec {bridge_log_fd[$name]}<&-; fi
  exec {fd}<"$(bridge_log "$name")"
  bridge_log_fd[$name]=$fd
  bridge_log_rest[$name]=""
  local key
  for key in "${!bridge_replies[@]}"; do
    [ "${key%:*}" != "$name" ] || unset "bridge_replies[$key]"
  done
}

# bridge_collect NAME: reads the lines NAME has added to its log since the last read and keeps its
# replies by id (the first line of an id counts); a line still being written waits for its end.
bridge_collected=0  # how many lines the last bridge_collect read
bridge_collect() {
  local name="$1" line id
  bridge_collected=0
  while IFS= read -r -u "${bridge_log_fd[$name]}" line; do
    bridge_collected=$((bridge_collected + 1))
    line="${bridge_log_rest[$name]}$line"
    bridge_log_rest[$name]=""
    if [[ "$line" =~ ^\{\"id\":([0-9]+), ]]; then
      id="${BASH_REMATCH[1]}"
      [ -n "${bridge_replies[$name:$id]+set}" ] || bridge_replies[$name:$id]="$line"
    fi
  done
  bridge_log_rest[$name]+="$line"
}

# bridge_await NAME ID LIMIT_SECONDS: waits for NAME's reply to request ID (polling its log every
# 20 ms, LIMIT_SECONDS x 50 times at most, while NAME runs) and takes it into bridge_reply; fails
# (status 1) when none came.
bridge_await() {
  local name="$1" key="$1:$2" tries=0
  while :; do
    bridge_collect "$name"
    if [ -n "${bridge_replies[$key]+set}" ]; then
      bridge_reply="${bridge_replies[$key]}"
      unset "bridge_replies[$key]"
      return 0
    fi
    if ! kill -0 "${bridge_pid[$name]}" 2>/dev/null || [ "$tries" -ge $(($3 * 50)) ]; then
      # A reply written just before the bridge ended still counts.
      bridge_collect "$name"
      if [ -n "${bridge_replies[$key]+set}" ]; then
        bridge_reply="${bridge_replies[$key]}"
        unset "bridge_replies[$key]"
        return 0
      fi
      bridge_reply=""
      return 1
    fi
    tries=$((tries + 1))
    rig_nap 0.02
  done
}

# bridge_pause NAME POLLS: the pause before polling NAME again after POLLS polls: 0.1 s, then
# until NAME writes a line (its events come with its changes), for at most 0.05 s more every five
# polls, up to 0.5 s in all: a long wait costs fewer calls and jq runs, a short one is as quick.
bridge_pause() {
  local name="$1" steps=$((2 + $2 / 5)) step=2
  [ "$steps" -le 10 ] || steps=10
  rig_nap 0.1
  while [ "$step" -lt "$steps" ]; do
    bridge_collect "$name"
    [ "$bridge_collected" = 0 ] || return 0
    rig_nap 0.05
    step=$((step + 1))
  done
}

# jq_kept PROGRAM LINE: `jq -r PROGRAM` over the one-line JSON text LINE, its output (without its
# last line ends, as a command substitution gives it) in jq_kept_out. jq 1.6 spends ~40 ms of
# processor time compiling its own library before it reads any input, and a reply takes it ~0.3 ms:
# the replies' programs repeat (the same fields at every call, the same filter at every poll of a
# wait), so each program's jq is kept running and reads the replies one after another, the 8 used
# last at most. In a subshell, or when the kept jq fails, it is a jq run of its own.
# Slot i holds a kept jq: its program, pid, input and output descriptors and when it was last used
# (programs are looked up by comparison: as the keys of an associative array their brackets and
# quotes would be read as part of a subscript).
jq_kept_program=() jq_kept_pid=() jq_kept_in=() jq_kept_out_fd=() jq_kept_used=()
jq_kept_serial=0 jq_kept_out=""

jq_kept_close_all() {
  local fd
  for fd in "${jq_kept_in[@]}"; do exec {fd}>&-; done
  for fd in "${jq_kept_out_fd[@]}"; do exec {fd}<&-; done
}

jq_kept_stop() {
  local slot="$1"
  kill "${jq_kept_pid[$slot]}" 2>/dev/null || true
  wait "${jq_kept_pid[$slot]}" 2>/dev/null || true
  exec {jq_kept_in[$slot]}>&- {jq_kept_out_fd[$slot]}<&-
  unset "jq_kept_program[$slot]" "jq_kept_pid[$slot]" "jq_kept_in[$slot]" "jq_kept_out_fd[$slot]" "jq_kept_used[$slot]"
}

# jq_kept_start PROGRAM: a kept jq for PROGRAM in a free slot (the one used longest ago is freed
# when all 8 are taken), whose number lands in jq_kept_slot.
jq_kept_slot=""
jq_kept_start() {
  local program="$1" base fd slot oldest=""
  jq_kept_slot=""
  for slot in 0 1 2 3 4 5 6 7; do
    if [ -z "${jq_kept_pid[$slot]:-}" ]; then
      jq_kept_slot="$slot"
      break
    fi
    if [ -z "$oldest" ] || [ "${jq_kept_used[$slot]}" -lt "${jq_kept_used[$oldest]}" ]; then oldest="$slot"; fi
  done
  if [ -z "$jq_kept_slot" ]; then
    jq_kept_stop "$oldest"
    jq_kept_slot="$oldest"
  fi
  slot="$jq_kept_slot"
  jq_kept_serial=$((jq_kept_serial + 1))
  base="$LAN_RIG_ROOT/jq-kept-$jq_kept_serial"
  mkfifo -m 600 "$base.in" || return 1
  # The output goes to a file: bash reads a pipe one byte at a time (with a time limit, four
  # system calls a byte), a file in blocks. A line of its own after each reply's output is the mark
  # the reader waits for.
  : >"$base.out"
  (
    bridge_close_inputs
    exec jq --unbuffered -r "if type == \"string\" and startswith(\"\\u0001jq-kept-end-\") then . else ($program) end" \
      <"$base.in" >>"$base.out"
  ) &
  jq_kept_pid[$slot]=$!
  jq_kept_program[$slot]="$program"
  jq_kept_used[$slot]=$jq_kept_serial
  # Opened for reading and writing, so that the open does not wait for jq's.
  exec {fd}<>"$base.in"
  jq_kept_in[$slot]=$fd
  exec {fd}<"$base.out"
  jq_kept_out_fd[$slot]=$fd
}

jq_kept() {
  local program="$1" input="$2" mark line out="" rest="" polls=0 slot="" s
  if [ "$BASHPID" != "$$" ] || [[ "$input" == *$'\n'* ]]; then
    jq_kept_out="$(jq -r "$program" <<<"$input")"
    return
  fi
  for s in "${!jq_kept_program[@]}"; do
    if [ "${jq_kept_program[$s]}" = "$program" ]; then
      slot="$s"
      break
    fi
  done
  if [ -n "$slot" ] && ! rig_running "${jq_kept_pid[$slot]}"; then
    jq_kept_stop "$slot"
    slot=""
  fi
  if [ -z "$slot" ]; then
    jq_kept_start "$program" || { jq_kept_out="$(jq -r "$program" <<<"$input")"; return; }
    slot="$jq_kept_slot"
  fi
  jq_kept_serial=$((jq_kept_serial + 1))
  jq_kept_used[$slot]=$jq_kept_serial
  mark=$'\001'"jq-kept-end-$jq_kept_serial"
  printf '%s\n"\\u0001jq-kept-end-%d"\n' "$input" "$jq_kept_serial" >&"${jq_kept_in[$slot]}"
  while :; do
    if IFS= read -r -u "${jq_kept_out_fd[$slot]}" line; then
      line="$rest$line"
      rest=""
      [ "$line" != "$mark" ] || break
      out="$out$line"$'\n'
      continue
    fi
    # The end of what jq has written so far; a line it is still writing waits for its end.
    rest="$rest$line"
    polls=$((polls + 1))
    if [ "$polls" -gt 20 ]; then rig_nap 0.005; fi
    if ! rig_running "${jq_kept_pid[$slot]}" || [ "$polls" -ge 6000 ]; then
      # The kept jq ended (an input it could not read) or hangs: a run of its own for this one.
      jq_kept_stop "$slot"
      jq_kept_out="$(jq -r "$program" <<<"$input")"
      return
    fi
  done
  while [ "${out%$'\n'}" != "$out" ]; do out="${out%$'\n'}"; done
  jq_kept_out="$out"
}

# bridge_take_reply [FILTER]: bridge_result and bridge_error of bridge_reply in one jq program, and
# with FILTER (a jq expression over the result) bridge_holds: yes when its last output is neither
# false nor null, as `jq -e` tells (no output or an error in it does not hold).
bridge_take_reply() {
  local out program='(.ok | tojson)'
  if [ -n "${1:-}" ]; then
    program="$program, (try ([.ok | ($1)] | if length == 0 then \"no\" elif (last | . != null and . != false) then \"yes\" else \"no\" end) catch \"no\")"
  fi
  program="$program, (.error // \"\" | if type == \"string\" then . else tojson end)"
  jq_kept "$program" "$bridge_reply"
  out="$jq_kept_out"
  # Each line is cut off by its length: bash removes a quoted prefix ${out#"$text"} in time that
  # grows with the square of the text's length (~0.1 s for a status of a few kilobytes).
  bridge_result="${out%%$'\n'*}"
  out="${out:${#bridge_result}}"
  out="${out#$'\n'}"
  bridge_holds=""
  if [ -n "${1:-}" ]; then
    bridge_holds="${out%%$'\n'*}"
    out="${out:${#bridge_holds}}"
    out="${out#$'\n'}"
  fi
  bridge_error="$out"
}

# bridge_call NAME CMD [ARGS_JSON [LIMIT_SECONDS [FILTER]]]: sends the request and waits for its
# reply. Sets bridge_reply, bridge_result and bridge_error (and with FILTER bridge_holds, see
# bridge_take_reply); fails (status 1) when no reply came.
bridge_call() {
  local name="$1" cmd="$2" args="${3:-}" limit="${4:-20}" id
  [ -n "$args" ] || args='{}'
  id="${bridge_next_id[$name]}"
  bridge_next_id[$name]=$((id + 1))
  printf '{"id":%d,"cmd":"%s","args":%s}\n' "$id" "$cmd" "$args" >&"${bridge_fd[$name]}"
  if ! bridge_await "$name" "$id" "$limit"; then
    bridge_reply="" bridge_result="" bridge_error="no reply" bridge_holds=""
    printf 'FAIL bridge %s: no reply to %s %s\n' "$name" "$cmd" "$args" >&2
    rig_check_failed=1
    return 1
  fi
  bridge_take_reply "${5:-}"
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
  local what="$1" name="$2" cmd="$3" filter="$4" limit="${5:-10}" end polls=0
  end=$((SECONDS + limit))
  while :; do
    bridge_call "$name" "$cmd" '{}' 20 "$filter" || return 0
    polls=$((polls + 1))
    if [ -n "$bridge_error" ]; then
      rig_expect "$what: the status answers" "" "$bridge_error"
      return 0
    fi
    [ "$bridge_holds" != yes ] || return 0
    if [ "$SECONDS" -ge "$end" ]; then
      rig_expect "$what (within ${limit} s)" "$filter" "$bridge_result"
      return 0
    fi
    bridge_pause "$name" "$polls"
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
  while rig_running "$pid"; do
    tries=$((tries + 1))
    if [ "$tries" -ge $((limit * 50)) ]; then
      bridge_exit=running
      return 0
    fi
    rig_nap 0.02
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
