#!/usr/bin/env bash
# A device hosting alone while the rest of its group is out of reach says so: B, isolated past
# the expiry (interval 3), hosts a room of its own; every status it gives over the next 6 s
# carries an error or a fileWarnings entry.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py alone_says_so -- "$@"
