#!/usr/bin/env bash
# The real multicast DNS facility between two namespaces of the rig: a announces a service, b
# resolves it over the bridge with a's rig address, then hears its goodbye. The cases are those of
# the platform tests that run only inside the rig.
set -euo pipefail
platform="$2"
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "${LAN_RIG_ROOT:-}" ]; then
  bash "$here/../../support/lan_netns.sh" --namespaces 2 -- bash "$0" "$1" "$platform"
  exit
fi

. "$here/rig_checks.sh"
# A name of this run's own: the rig's link is private, but a failed run must not feed the next.
export MDNS_RIG_INSTANCE="t$$$RANDOM" MDNS_RIG_ANNOUNCER_IPV4="$LAN_RIG_IPV4_a"
run_case() {
  "$LAN_RIG_SCRIPT" exec "$1" -- "$platform" --gtest_filter="MdnsUdpRig.$2" >"$LAN_RIG_ROOT/$1.log" 2>&1
}
status_a=0 status_b=0
run_case a AnnouncesUntilTheBrowserHasResolvedIt &
announcer=$!
run_case b ResolvesTheOtherNamespaceAndHearsItsGoodbye || status_b=$?
wait "$announcer" || status_a=$?
rig_expect "the announcer's case passes" 0 "$status_a"
rig_expect "the browser's case passes" 0 "$status_b"
# A case that skipped, or a filter that matched nothing, would pass without checking anything.
for who in a b; do
  rig_expect "$who ran its case" "[  PASSED  ] 1 test." "$(grep -Fx '[  PASSED  ] 1 test.' "$LAN_RIG_ROOT/$who.log" || true)"
done
[ "$rig_check_failed" = 0 ] || cat "$LAN_RIG_ROOT"/{a,b}.log >&2
rig_done
