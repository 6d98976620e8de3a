# A hosted room played against by scripted members (sourced by a hub_peer_*_test.sh script as its
# first step; it re-runs the script inside a three-namespace rig, or as many as hp_namespaces
# names): `tovaline bridge` A in namespace
# a hosts with `start_lan_sync`, and `lan_peer member` processes in b and c play member devices,
# each with a state file of its own, one step per call.

hp_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
hp_peer="$1"
hp_tovaline="${TOVALINE_EXE:-$(dirname "$1")/tovaline}"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  command -v jq >/dev/null || { echo "SKIP: jq is not installed" >&2; exit 77; }
  [ -x "$hp_tovaline" ] || { echo "FAIL: no tovaline executable at $hp_tovaline (build the tovaline target)" >&2; exit 1; }
  TOVALINE_EXE="$hp_tovaline" bash "$hp_here/../../support/lan_netns.sh" --namespaces "${hp_namespaces:-3}" -- bash "$0" "$@"
  exit
fi

. "$hp_here/rig_checks.sh"
. "$hp_here/bridge_rig.sh"

hp_invitation="" hp_host_peer=""
hp_members="$LAN_RIG_ROOT/members"
mkdir -p "$hp_members"

hp_on_exit() {
  [ "$rig_check_failed" = 0 ] && return
  bridge_dump
  local f
  for f in "$hp_members"/*.out; do
    [ -e "$f" ] || continue
    echo "== $f" >&2
    tail -n 20 "$f" >&2
  done
}
trap hp_on_exit EXIT

# hp_abort WHAT: the checks so far failed a step everything after it needs.
hp_abort() {
  [ "$rig_check_failed" = 0 ] || { echo "stopped after: $1" >&2; exit 1; }
}

# The room's switches: text pastes travel (the members' changes are paste_text records).
hp_scope='{"selection":{"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,"allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,"allTags":true,"tagNames":[]},"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,"pasteImages":true,"pasteFavorites":true,"files":false,"fileFavorites":true}'

# hp_host [INTERVAL]: starts A, switches LAN on and hosts a room with text pastes on (interval 10
# by default, so no member expires during a script). Sets hp_invitation and hp_host_peer.
hp_host() {
  bridge_start A a/A "$hp_tovaline"
  bridge_ok "A switches LAN on" A set_lan_sync_enabled '{"enabled":true}'
  hp_abort "LAN on"
  bridge_ok "A starts hosting" A start_lan_sync \
    "{\"deviceName\":\"Desk A\",\"intervalSeconds\":${1:-10},\"scope\":$hp_scope}"
  hp_abort "the host's start"
  rig_expect "A hosts, text pastes on" '["hosting",true,true]' "$(jq_of "$bridge_result" '[.state, .scope.paste, .scope.pasteText]')"
  hp_invitation="$(jq -r '.invitation // empty' <<<"$bridge_result")"
  hp_host_peer="$(jq -r '.localPeerId // empty' <<<"$bridge_result")"
  rig_expect "the start shows an invitation and A's peer id" yes \
    "$([ -n "$hp_invitation" ] && [ -n "$hp_host_peer" ] && echo yes || echo no)"
  hp_abort "the invitation"
}

# hp_step NAME WHO STEP: member NAME (running as WHO, e.g. b/B) takes one step against A's room.
# Sets hp_line to the printed answer line (empty when the member printed none) and appends it to
# the member's output.
hp_line=""
hp_step() {
  local name="$1" who="$2" step="$3" status=0
  hp_line="$("$LAN_RIG_SCRIPT" exec "$who" -- "$hp_peer" member --invitation "$hp_invitation" \
    --state "$hp_members/$name.json" <<<"$step" 2>>"$hp_members/$name.err")" || status=$?
  printf '%s\t%s\n' "$step" "$hp_line" >>"$hp_members/$name.out"
  if [ "$status" != 0 ] || [ -z "$hp_line" ]; then
    printf 'FAIL member %s: step "%s" printed no answer (status %s): %s\n' "$name" "$step" "$status" \
      "$(tail -n 2 "$hp_members/$name.err")" >&2
    rig_check_failed=1
    hp_line='{}'
  fi
}

# hp_of FILTER: the filter over the last answer line, compact.
hp_of() { jq -c "$1" <<<"$hp_line"; }

# hp_expect WHAT NAME WHO STEP FILTER EXPECTED: takes the step and checks FILTER of its answer.
hp_expect() {
  hp_step "$2" "$3" "$4"
  rig_expect "$1" "$6" "$(hp_of "$5")"
}

# hp_error_is WHAT NAME WHO STEP CODE: the step's answer carries the error CODE ("null": none).
hp_error_is() { hp_expect "$1" "$2" "$3" "$4" '.error' "$([ "$5" = null ] && echo null || echo "\"$5\"")"; }

# hp_state NAME FILTER: the filter over member NAME's state file (raw output).
hp_state() { jq -r "$2" "$hp_members/$1.json"; }

# hp_room [exchanged]: A hosts, member B (as b/B) and member C (as c/C) join; with "exchanged"
# both then exchange once with nothing, so each learns of the other's records from there on.
# Sets b_peer and c_peer; ends the script when any of it fails.
b_peer="" c_peer=""
hp_room() {
  hp_host
  hp_error_is "B joins" B b/B 'join name=B' null
  hp_error_is "C joins" C c/C 'join name=C' null
  if [ "${1:-}" = exchanged ]; then
    hp_error_is "B's first exchange" B b/B 'exchange' null
    hp_error_is "C's first exchange" C c/C 'exchange' null
  fi
  hp_abort "the room with B and C"
  b_peer="$(hp_state B .peerId)"
  c_peer="$(hp_state C .peerId)"
}
