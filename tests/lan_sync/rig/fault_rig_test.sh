#!/usr/bin/env bash
# A seeded run of random faults against LAN sync between three trusted devices (fault_rig.py has
# the whole story): A hosts, B and C join; each saves a snippet every ~200 ms and now and then an
# image record, and edits and deletes shared records, while devices are cut off for 5-90 s (link
# down, or isolated past the member expiry, which makes a device host alone and switch rooms at
# the heal), bridges are killed and restarted, killed in the middle of a cut, and given new
# addresses. After the heal every record must be on every device once and in one state,
# deletions stay local, and every device is back in the group's room. The fixed seed's 110 s of
# faults cut a member and the host (unplugged and isolated past the expiry), change an address,
# kill and restart bridges and switch rooms; the run takes about 2.5 minutes.
#
#   bash tests/lan_sync/rig/fault_rig_test.sh build-tests/lan_peer                  # the suite's run
#   bash tests/lan_sync/rig/fault_rig_test.sh build-tests/lan_peer --seed 123       # another seed
#   bash tests/lan_sync/rig/fault_rig_test.sh build-tests/lan_peer --seed 123 --plan-only  # its faults
#   FAULT_RIG_SEED=random bash tests/lan_sync/rig/fault_rig_test.sh build-tests/lan_peer \
#     --duration 1800 --devices 4 --interval 5        # 30 minutes by hand, a random seed (printed)
#
# FAULT_RIG_SEED sets the seed used when no --seed is given ("random" for a new one each run).
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
seed=(--seed "${FAULT_RIG_SEED:-68}")
[ "${FAULT_RIG_SEED:-}" != random ] || seed=()
fault_rig_run 4 fault_rig.py "${seed[@]}" --duration 110 -- "$@"
