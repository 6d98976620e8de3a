#!/usr/bin/env bash
# The real multicast DNS facility against python3-zeroconf in one namespace of the rig: the cases
# of the platform tests that need an independent responder beside it. A machine without the
# system's python3-zeroconf skips (77), as one without the rig does.
set -euo pipefail
platform="$2"
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  if ! "$python" -c "import zeroconf" 2>/dev/null; then
    echo "SKIP: $python has no zeroconf module (scripts/setup.sh installs python3-zeroconf)" >&2
    exit 77
  fi
  bash "$here/../../support/lan_netns.sh" --namespaces 1 -- bash "$0" "$1" "$platform"
  exit
fi

. "$here/rig_checks.sh"
export ZEROCONF_RIG_PEER="$here/../../support/zeroconf_peer.py" ZEROCONF_RIG_IPV4="$LAN_RIG_IPV4_a"
log="$LAN_RIG_ROOT/zeroconf.log"
status=0
"$LAN_RIG_SCRIPT" exec a -- "$platform" --gtest_filter='MdnsZeroconfRig.*' >"$log" 2>&1 || status=$?
rig_expect "the zeroconf cases pass" 0 "$status"
# Cases that skipped, or a filter that matched nothing, would pass without checking anything.
rig_expect "every zeroconf case ran" "[  PASSED  ] 3 tests." "$(grep -F '[  PASSED  ]' "$log" || true)"
[ "$rig_check_failed" = 0 ] || cat "$log" >&2
rig_done
