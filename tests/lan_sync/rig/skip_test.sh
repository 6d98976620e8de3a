#!/usr/bin/env bash
# A machine that cannot build the rig skips its tests (status 77) and says why; it never fails
# them silently or lets them pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rig="$here/../../support/lan_netns.sh"
. "$here/rig_checks.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A bin folder with only the named tools of this machine, and stand-ins written in place.
tools_folder() {
  local folder="$work/$1" tool
  shift
  mkdir -p "$folder"
  for tool in bash dirname basename sed "$@"; do
    ln -sf "$(command -v "$tool")" "$folder/$tool"
  done
  echo "$folder"
}

no_userns="$(tools_folder no_userns ip nsenter)"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$no_userns/unshare"
chmod +x "$no_userns/unshare"

# name | PATH | the expected reason
cases=(
  "no user namespaces|$no_userns|lan_netns: SKIP: user namespaces are not available here: unshare: unshare failed: Operation not permitted"
  "no nsenter|$(tools_folder no_nsenter ip unshare)|lan_netns: SKIP: nsenter (util-linux) is not installed"
  "no ip|$(tools_folder no_ip unshare nsenter)|lan_netns: SKIP: ip (iproute2) is not installed"
)
# Where user namespaces work, what they may not do inside is a reason to skip as well: stand-ins
# refuse the mount or one kind of link.
if unshare -Urnmpf --mount-proc "$BASH" -c : 2>/dev/null; then
  # name | the refused command's pattern | the tool it stands in for
  refusals=(
    "no mounts|*tmpfs*|mount|cannot mount a private /run in a user namespace"
    "no bridges|*type?bridge*|ip|cannot create a bridge in a user namespace"
    "no veth pairs|*type?veth*|ip|cannot create veth pairs in a user namespace"
  )
  for refusal in "${refusals[@]}"; do
    IFS='|' read -r name pattern tool reason <<<"$refusal"
    folder="$(tools_folder "${name// /_}" ip unshare nsenter mount mkdir)"
    rm "$folder/$tool"
    printf '#!/bin/sh\ncase "$*" in %s) echo "refused here" >&2; exit 2 ;; esac\nexec %s "$@"\n' \
      "$pattern" "$(command -v "$tool")" >"$folder/$tool"
    chmod +x "$folder/$tool"
    cases+=("$name|$folder|lan_netns: SKIP: $reason: refused here")
  done
fi

# A user namespace whose own limit allows no further ones is a machine without them, for real:
# the rig and the tests built on it skip there.
if unshare -Ur "$BASH" -c : 2>/dev/null; then
  without() {
    unshare -Ur "$BASH" -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"' _ "$@"
  }
  status=0
  why="$(without "$BASH" "$rig" -- "$BASH" -c : 2>&1)" || status=$?
  rig_expect "no nested user namespaces: status" 77 "$status"
  rig_expect_prefix "no nested user namespaces: reason" "lan_netns: SKIP: user namespaces are not available here: " "$why"
  for test in network exchange; do
    status=0
    without "$BASH" "$here/${test}_test.sh" "$(command -v true)" >/dev/null 2>&1 || status=$?
    rig_expect "the $test test without user namespaces" 77 "$status"
  done
fi

for entry in "${cases[@]}"; do
  IFS='|' read -r name path reason <<<"$entry"
  status=0
  why="$(PATH="$path" bash "$rig" -- "$(command -v true)" 2>&1)" || status=$?
  rig_expect "$name: status" 77 "$status"
  rig_expect "$name: reason" "$reason" "$why"
done
rig_done
