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
