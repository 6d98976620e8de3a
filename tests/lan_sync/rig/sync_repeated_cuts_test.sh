#!/usr/bin/env bash
# A member cut off again and again never drops out of its group: B, saving snippets, is unplugged
# three times past the member expiry (its recovery tries to take over a room with no address); after
# every heal it is back in A's room, while it is out of every room its status says why, and every
# snippet it saved reaches A and C.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py repeated_cuts -- "$@"
