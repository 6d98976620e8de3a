#!/usr/bin/env bash
# A deletion made holding a note that came through another member stays the device's own: B gets
# host A's note of C's image record from C while A is away, deletes the record during a
# short cut, and it does not come back to B.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py deletion_after_relayed_note -- "$@"
