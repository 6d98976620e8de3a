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
for entry in "${cases[@]}"; do
  IFS='|' read -r name path reason <<<"$entry"
  status=0
  why="$(PATH="$path" bash "$rig" -- "$(command -v true)" 2>&1)" || status=$?
  rig_expect "$name: status" 77 "$status"
  rig_expect "$name: reason" "$reason" "$why"
done
rig_done
