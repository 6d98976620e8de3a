#!/usr/bin/env bash
# A deletion made during a cut stays its device's own through a kill: C deletes an image record
# (holding B's favourite of it) while cut off, is killed, and started again after the heal; the
# record does not come back to C, and A and B keep it.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py deletion_in_cut_after_kill -- "$@"
