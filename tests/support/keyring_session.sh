#!/usr/bin/env bash
# A throw-away Secret Service for the tests that store keys: COMMAND runs on a private session bus
# (dbus-run-session) beside a gnome-keyring-daemon whose login keyring lives in a scratch folder and
# is unlocked with a throw-away password, so no test ever reads or writes the user's own keyring.
#
#   keyring_session.sh COMMAND [ARG...]
#
# COMMAND sees a scratch HOME and XDG_RUNTIME_DIR (mode 0700, removed at the end), the private
# DBUS_SESSION_BUS_ADDRESS, what the daemon printed (e.g. GNOME_KEYRING_CONTROL), and
# TOVA_KEYRING_SESSION_BUS (the bus address, by which a test knows that it runs in here) and
# TOVA_KEYRING_SESSION_PASSWORD (the keyring's throw-away password, to unlock it again after a test
# locked it). The status is COMMAND's; 77 when dbus-run-session or gnome-keyring-daemon is missing.
#
#   keyring_session.sh --restart-daemon PASSWORD
#
# Run by COMMAND inside the session: ends the keyring daemon and starts a new one on the same bus
# and keyrings, unlocking the login keyring with PASSWORD, as a new desktop session does. A wrong
# PASSWORD leaves the keyring locked from the start, its items known to the daemon only by hashed
# attributes. TOVA_KEYRING_SESSION_RESTART is this command without PASSWORD.
set -euo pipefail

keyring_source="${BASH_SOURCE[0]}"
[[ "$keyring_source" == */* ]] || keyring_source="./$keyring_source"
keyring_self="$(cd "${keyring_source%/*}" && pwd)/${keyring_source##*/}"

keyring_die() {
  echo "keyring_session: $*" >&2
  exit 1
}

# The process that owns the Secret Service name on the session bus; empty when none (or no dbus-send).
keyring_daemon_pid() {
  command -v dbus-send >/dev/null 2>&1 || return 0
  local reply
  if reply="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null)"; then
    awk '{print $2}' <<<"$reply"
  fi
}

# Starts the daemon over the scratch folder ROOT, its login keyring unlocked with PASSWORD (created
# with it when there is none yet), and waits until it answers on the bus.
keyring_start_daemon() {
  local root="$1" password="$2" printed line
  # The daemon keeps its keyrings under XDG_DATA_HOME: the scratch folder's, whatever the caller set.
  printed="$(printf '%s' "$password" | HOME="$root/home" XDG_DATA_HOME="$root/data" \
    XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    gnome-keyring-daemon --unlock --components=secrets)" || keyring_die "gnome-keyring-daemon did not start"
  while IFS= read -r line; do
    if [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then export "${line?}"; fi
  done <<<"$printed"
  # The daemon answers on the bus once it owns the Secret Service name. Without dbus-send the
  # daemon still leaves with the bus.
  if command -v dbus-send >/dev/null 2>&1; then
    for _ in $(seq 1 100); do
      [[ -n "$(keyring_daemon_pid)" ]] && return 0
      sleep 0.05
    done
    keyring_die "the keyring daemon never took the Secret Service name"
  fi
}

# Ends the daemon that owns the Secret Service name and waits until it is gone.
keyring_stop_daemon() {
  local pid
  pid="$(keyring_daemon_pid)"
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "keyring_session: the keyring daemon $pid did not end" >&2
    return 1
  fi
  # Its name goes with it; a new daemon must not find it still taken.
  for _ in $(seq 1 100); do
    [[ -z "$(keyring_daemon_pid)" ]] && return 0
    sleep 0.05
  done
  echo "keyring_session: the Secret Service name stayed taken after its daemon ended" >&2
  return 1
}

if [[ "${1:-}" == "--restart-daemon" ]]; then
  [[ $# -eq 2 ]] || keyring_die "--restart-daemon takes the password to unlock with"
  [[ -n "${TOVA_KEYRING_SESSION_ROOT:-}" && "${DBUS_SESSION_BUS_ADDRESS:-}" == "${TOVA_KEYRING_SESSION_BUS:-}" ]] ||
    keyring_die "--restart-daemon runs only inside a keyring session"
  command -v dbus-send >/dev/null 2>&1 || keyring_die "--restart-daemon needs dbus-send"
  keyring_stop_daemon || exit 1
  keyring_start_daemon "$TOVA_KEYRING_SESSION_ROOT" "$2"
  exit 0
fi

if [[ "${1:-}" == "--inside-session" ]]; then
  shift
  root="${KEYRING_SESSION_ROOT:?}"
  unset KEYRING_SESSION_ROOT
  [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || keyring_die "dbus-run-session gave no bus address"
  # Any non-empty password: an empty one makes the daemon wait for a prompter to ask for one.
  password="throwaway-$$-$RANDOM$RANDOM"
  keyring_start_daemon "$root" "$password"
  export TOVA_KEYRING_SESSION_BUS="$DBUS_SESSION_BUS_ADDRESS"
  export TOVA_KEYRING_SESSION_PASSWORD="$password"
  export TOVA_KEYRING_SESSION_ROOT="$root"
  export TOVA_KEYRING_SESSION_RESTART="bash $(printf '%q' "$keyring_self") --restart-daemon"
  status=0
  "$@" || status=$?
  # It would leave with the bus too; ended here (whichever daemon runs by now) so that nothing
  # writes into the folder being removed.
  keyring_stop_daemon || true
  exit "$status"
fi

[[ $# -gt 0 ]] || { sed -n '2,/^set -euo/p' "$keyring_self" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring_session: SKIP: $tool is not installed" >&2
    exit 77
  fi
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/keyring-session.XXXXXX")"
chmod 700 "$scratch"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -m 700 "$scratch/home" "$scratch/runtime" "$scratch/data" "$scratch/config" "$scratch/cache"

status=0
env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_STARTER_ADDRESS -u DBUS_STARTER_BUS_TYPE -u GNOME_KEYRING_CONTROL \
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" KEYRING_SESSION_ROOT="$scratch" \
  dbus-run-session -- bash "$keyring_self" --inside-session "$@" || status=$?
exit "$status"
