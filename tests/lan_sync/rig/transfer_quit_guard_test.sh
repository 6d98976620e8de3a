#!/usr/bin/env bash
# The quit guard of the desktop run with LAN sync: `tovaline bridge --gui` (under Xvfb, with the
# real page) hosts a room in namespace a that headless member B joins. Asked to quit from the
# application menu while no file moves, it ends by itself once the page answers; a second such
# instance, asked to quit while its file to B is still under way (slowed and paused, so it cannot finish in
# between), stays and shows the quit dialog instead (titled "Quit Tovaline"), and ends only when its input
# closes. Skipped (77) without the rig, jq, Xvfb, xwininfo or tc.
set -euo pipefail
for tool in Xvfb xwininfo tc; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
. "$(cd "$(dirname "$0")" && pwd)/hub_peer_rig.sh"
. "$hp_here/transfer_rig.sh"

# One X server for the whole rig; its socket file reaches every namespace. Its number is picked
# here, away from the low numbers other X servers take: inside the rig's own PID namespace an X
# server cannot tell a running server's lock from a stale one, and would take its number.
display_number=""
for _ in $(seq 100); do
  candidate=$((500 + RANDOM % 400))
  if [ ! -e "/tmp/.X$candidate-lock" ] && [ ! -e "/tmp/.X11-unix/X$candidate" ]; then
    display_number="$candidate"
    break
  fi
done
[ -n "$display_number" ] || { echo "SKIP: no free X display number" >&2; exit 77; }
rig_background Xvfb ":$display_number" -noreset -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null
for _ in $(seq 500); do [ -S "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.01; done
[ -S "/tmp/.X11-unix/X$display_number" ] || { echo "SKIP: Xvfb did not start" >&2; exit 77; }
export DISPLAY=":$display_number"

# bridge_start runs "EXE bridge": this wrapper makes that the desktop run.
gui_tovaline="$LAN_RIG_ROOT/tovaline-gui"
printf '#!/bin/sh\nexec "%s" "$@" --gui\n' "$hp_tovaline" >"$gui_tovaline"
chmod +x "$gui_tovaline"

# page_ready NAME: waits in NAME's page until its frame has mounted, then a moment longer, as the
# page subscribes to quit requests only after that.
page_ready() {
  bridge_object "$1" '{"window":"main","eval":"for (let i = 0; i < 400 && !document.querySelector(\".app-frame\"); i++) await new Promise(r => setTimeout(r, 25)); await new Promise(r => setTimeout(r, 1000)); return !!document.querySelector(\".app-frame\");"}' 30 || true
  rig_expect "$1's page is up" true "$bridge_result"
}

# gui_room NAME WHO MEMBER MEMBER_WHO: NAME (desktop run) hosts and headless MEMBER joins.
gui_room() {
  local host="$1" member="$3" invitation
  bridge_start "$host" "$2" "$gui_tovaline"
  page_ready "$host"
  bridge_ok "$host switches LAN on" "$host" set_lan_sync_enabled '{"enabled":true}'
  bridge_ok "$host hosts" "$host" start_lan_sync "{\"deviceName\":\"Desk $host\",\"intervalSeconds\":3,\"scope\":$hp_scope}"
  invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
  peer_of[$host]="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
  bridge_start "$member" "$4" "$hp_tovaline"
  bridge_ok "$member switches LAN on" "$member" set_lan_sync_enabled '{"enabled":true}'
  bridge_ok "$member joins" "$member" join_lan_sync "$(jq -nc --arg i "$invitation" --arg n "Desk $member" '{deviceName: $n, invitation: $i}')"
  peer_of[$member]="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
  bridge_until "$host lists $member" "$host" get_lan_sync_status "any(.peers[]; .id == \"${peer_of[$member]}\")" 15
  hp_abort "the room of $host"
}

# ask_quit NAME: the application menu's quit item; the reply comes at once and the page is asked.
ask_quit() {
  bridge_object "$1" '{"menu":"macos-app-quit"}' 10 || true
  rig_expect "$1 takes the quit item" null "$bridge_result"
  rig_expect "$1 asks its page" yes "$(grep -q '^{"event":"application-quit-requested",' "$(bridge_log "$1")" && echo yes || echo no)"
}

# The windows on the display titled as the quit dialog, in either language of the interface.
quit_dialogs() { xwininfo -root -tree 2>/dev/null | grep -cE '"(Quit Tovaline|退出 Tovaline)"' || true; }

# ended_within NAME SECONDS: whether NAME's process ended by itself within the time. The first
# look that finds it ended decides: a second look could find the zombie of the first half-reaped
# (the shell reaps its children by itself) and, counting an unreadable state as running, called
# an ended run "running" on a loaded machine.
ended_within() {
  local end=$((SECONDS + $2))
  while rig_running "${bridge_pid[$1]}"; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo running
      return 0
    fi
    rig_nap 0.05
  done
  echo ended
}

# --- Nothing moving: the page says it is not busy and the run ends by itself.
gui_room A a/A B b/B
ask_quit A
# The exit stops the room and its threads first; a loaded machine (the whole suite at once) can
# take several seconds over that, so the wait is generous.
rig_expect "A ends by itself" ended "$(ended_within A 30)"
rig_expect "A showed no quit dialog" 0 "$(quit_dialogs)"
bridge_end A
rig_expect "A's run ended well" 0 "$bridge_exit"
bridge_call B stop_lan_sync '{}' 20 || true
bridge_end B

# --- A file under way to the member: the guard keeps the run and asks.
gui_room G a/G M b/M
file="$LAN_RIG_ROOT/homes/a/G/home/outbox/under way.bin"
mkdir -p "$(dirname "$file")"
# Random bytes after a fixed start, which no image signature matches.
{ printf tovaline; head -c 8388600 /dev/urandom; } >"$file"
# The way into M's namespace is slowed (8 MiB take about eight seconds), so the file is still on
# its way whatever the machine's load; the pause then holds it there.
tc qdisc replace dev veth-b root tbf rate 8mbit burst 32kb latency 2s
bridge_ok "G sends a file to M" G transfer_lan_path "$(send_args G "$file" "$(targets_json M)" quit-1)"
bridge_ok "G pauses it" G set_lan_file_transfer_paused "$(jq -c '. + {paused: true}' <<<"$(rid_args G quit-1)")"
call_until "G's transfer is under way" G get_lan_file_transfer_progress "$(rid_args G quit-1)" \
  '.phase == "receiving" and .paused' 10
ask_quit G
# The page answers within the guard's three seconds; the dialog follows at once.
for _ in $(seq 200); do [ "$(quit_dialogs)" -ge 1 ] && break; sleep 0.05; done
rig_expect "G shows the quit dialog" 1 "$(quit_dialogs)"
[ "$(quit_dialogs)" -ge 1 ] || xwininfo -root -tree >&2 || true
rig_expect "G keeps running" running "$(ended_within G 2)"
bridge_call G get_lan_sync_status || true
rig_expect "G's room goes on" '"hosting"' "$(jq_of "$bridge_result" .state)"
bridge_end G
rig_expect "G ends when its input closes" 0 "$bridge_exit"
bridge_end M
rig_done
