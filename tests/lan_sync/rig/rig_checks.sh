# Shared by the rig's test scripts (sourced): checks that report every mismatch before failing,
# and servers started in the rig that the script waits for.

rig_check_failed=0

# rig_expect WHAT EXPECTED ACTUAL (long texts are shown by their first 2000 characters)
rig_expect() {
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %.2000s\n  actual:   %.2000s\n' "$1" "$2" "$3" >&2
    rig_check_failed=1
  fi
}

# rig_expect_prefix WHAT PREFIX ACTUAL
rig_expect_prefix() {
  if [ "${3#"$2"}" = "$3" ] && [ -n "$2" ]; then
    printf 'FAIL %s\n  expected to begin with: %.2000s\n  actual:                 %.2000s\n' "$1" "$2" "$3" >&2
    rig_check_failed=1
  fi
}

rig_done() {
  if [ "$rig_check_failed" != 0 ]; then
    echo "some checks failed" >&2
    exit 1
  fi
}

# rig_nap SECONDS: a pause for the polling loops without starting a process for it: a read that
# times out on a pipe of this shell's own that nobody writes (falls back to sleep without one).
rig_nap_fd=""
rig_nap() {
  if [ -z "$rig_nap_fd" ]; then
    local fifo
    fifo="$(mktemp -u "${TMPDIR:-/tmp}/rig-nap.XXXXXXXX")"
    if mkfifo -m 600 "$fifo" 2>/dev/null; then
      exec {rig_nap_fd}<>"$fifo"
      rm -f "$fifo"
    fi
  fi
  if [ -n "$rig_nap_fd" ]; then
    read -r -t "$1" -u "$rig_nap_fd" _ || true
  else
    sleep "$1"
  fi
}

# rig_start WHO READY_FILE COMMAND... : runs COMMAND as WHO in the background with
# "--ready READY_FILE" added and waits up to 5 s for the file; a server that ends first fails.
rig_start() {
  local who="$1" ready="$2" pid tries=0
  shift 2
  "$LAN_RIG_SCRIPT" exec "$who" -- "$@" --ready "$ready" &
  pid=$!
  while [ ! -e "$ready" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "FAIL server $who ($*) ended before it was ready" >&2
      exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 500 ]; then
      echo "FAIL server $who ($*) not ready within 5 s" >&2
      exit 1
    fi
    rig_nap 0.01
  done
}

# rig_sql DB QUERY: the query's rows over the store DB, read-only ("|" between columns, as
# `sqlite3 -readonly DB QUERY` prints them) into rig_sql_rows, and its error text (empty when it
# succeeded) into rig_sql_error; status 1 when it failed. A new sqlite3 parses the store's whole
# schema (some 400 tables, indexes and triggers: ~60 ms of processor time) before its first row, and
# the waiting loops read stores several times a second, so one sqlite3 per store is kept for the
# rig's life. Each query is a read transaction of its own: it sees what was committed before it, as
# a new process would. A store that is not there yet, or whose reader ended, is read by a sqlite3
# of its own; a store file replaced under its name gets a new reader.
rig_sql_rows="" rig_sql_error=""
declare -A rig_sql_pid rig_sql_in rig_sql_out rig_sql_err_file rig_sql_open
rig_sql_serial=0

# The readers' descriptors, closed in a child about to start a program (with the bridges' inputs).
rig_sql_close_all() {
  local fd
  for fd in "${rig_sql_in[@]}" "${rig_sql_out[@]}"; do exec {fd}>&-; done
}

# rig_running PID: whether the process is there and has not ended, read from its stat line
# without starting a process. An ended child stays a zombie ("Z") until this shell reaps it, which
# bash does by itself at any moment ("X" while it happens, then no stat line at all): each of them
# is an ended process, a stat line that cannot be read included.
rig_running() {
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The state follows the name in parentheses, which may hold spaces and parentheses itself.
  stat="${stat##*) }"
  case "${stat%% *}" in
    Z | X | x | "") return 1 ;;
  esac
  return 0
}

rig_sql_stop() {
  local db="$1"
  [ -n "${rig_sql_pid[$db]:-}" ] || return 0
  kill "${rig_sql_pid[$db]}" 2>/dev/null || true
  wait "${rig_sql_pid[$db]}" 2>/dev/null || true
  exec {rig_sql_in[$db]}>&- {rig_sql_out[$db]}>&-
  unset "rig_sql_pid[$db]" "rig_sql_in[$db]" "rig_sql_out[$db]" "rig_sql_open[$db]"
}

rig_sql_start() {
  local db="$1" base fd
  rig_sql_serial=$((rig_sql_serial + 1))
  base="$LAN_RIG_ROOT/rig-sql-$rig_sql_serial"
  mkfifo -m 600 "$base.in" "$base.out" || return 1
  : >"$base.err"
  (
    # With the bridges' helpers loaded, their closing takes these readers' descriptors too.
    if declare -F bridge_close_inputs >/dev/null; then bridge_close_inputs; else rig_sql_close_all; fi
    exec sqlite3 -readonly -batch "$db" <"$base.in" >"$base.out" 2>>"$base.err"
  ) &
  rig_sql_pid[$db]=$!
  # Opened for reading and writing, so that neither open waits for the other side.
  exec {fd}<>"$base.in"
  rig_sql_in[$db]=$fd
  exec {fd}<>"$base.out"
  rig_sql_out[$db]=$fd
  rig_sql_err_file[$db]="$base.err"
  rig_sql_open[$db]=""
}

# rig_sql_fresh DB QUERY: the query through a sqlite3 of its own.
rig_sql_fresh() {
  local err="$LAN_RIG_ROOT/rig-sql-fresh.err" status=0
  rig_sql_rows="$(sqlite3 -readonly "$1" "$2" 2>"$err")" || status=$?
  rig_sql_error=""
  { IFS= read -r -d '' rig_sql_error <"$err"; } 2>/dev/null || true
  [ "$status" = 0 ] || [ -n "$rig_sql_error" ] || rig_sql_error="sqlite3 ended with $status"
  [ -z "$rig_sql_error" ]
}

rig_sql() {
  local db="$1" query="$2" mark line rows="" polls=0 f
  # A reader started in a subshell (a command substitution) would end with it: read afresh there.
  if [ "$BASHPID" != "$$" ]; then
    rig_sql_fresh "$db" "$query"
    return
  fi
  if [ ! -f "$db" ]; then
    rig_sql_stop "$db"
    rig_sql_fresh "$db" "$query"
    return
  fi
  # The open store's file must still be the one under that name.
  if [ -n "${rig_sql_open[$db]:-}" ] && ! [ "$db" -ef "${rig_sql_open[$db]}" ]; then rig_sql_stop "$db"; fi
  if [ -n "${rig_sql_pid[$db]:-}" ] && ! rig_running "${rig_sql_pid[$db]}"; then rig_sql_stop "$db"; fi
  if [ -z "${rig_sql_pid[$db]:-}" ]; then rig_sql_start "$db" || { rig_sql_fresh "$db" "$query"; return; }; fi
  rig_sql_serial=$((rig_sql_serial + 1))
  mark="-- rig-sql-end-$rig_sql_serial"
  printf '%s\n;\n.print "%s"\n' "$query" "$mark" >&"${rig_sql_in[$db]}"
  while :; do
    if IFS= read -r -t 1 -u "${rig_sql_out[$db]}" line; then
      [ "$line" != "$mark" ] || break
      rows="$rows$line"$'\n'
      continue
    fi
    polls=$((polls + 1))
    if ! rig_running "${rig_sql_pid[$db]}" || [ "$polls" -ge 60 ]; then
      # The reader ended or hangs: this read and the next start afresh.
      rig_sql_stop "$db"
      rig_sql_fresh "$db" "$query"
      return
    fi
  done
  # Without its last line ends, as a command substitution gives a sqlite3's output.
  while [ "${rows%$'\n'}" != "$rows" ]; do rows="${rows%$'\n'}"; done
  rig_sql_rows="$rows"
  rig_sql_error=""
  { IFS= read -r -d '' rig_sql_error <"${rig_sql_err_file[$db]}"; } 2>/dev/null || true
  if [ -n "$rig_sql_error" ]; then : >"${rig_sql_err_file[$db]}"; fi
  if [ -z "${rig_sql_open[$db]}" ]; then
    for f in "/proc/${rig_sql_pid[$db]}/fd/"*; do
      if [ "$f" -ef "$db" ]; then rig_sql_open[$db]="$f"; break; fi
    done
  fi
  [ -z "$rig_sql_error" ]
}

# rig_sql_text DB QUERY: as `sqlite3 -readonly DB QUERY 2>&1` prints it, into rig_sql_text: the
# rows, followed by the error when the query failed.
rig_sql_text=""
rig_sql_text() {
  rig_sql "$1" "$2" || true
  rig_sql_text="$rig_sql_rows"
  [ -z "$rig_sql_error" ] || rig_sql_text="$rig_sql_text${rig_sql_text:+$'\n'}${rig_sql_error%$'\n'}"
}
