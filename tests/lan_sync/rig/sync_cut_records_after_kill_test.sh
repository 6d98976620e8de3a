#!/usr/bin/env bash
# A member killed in the middle of a cut sends what it saved during the cut once it is back: at
# interval 5 B is unplugged for 60 s while it saves a snippet every 200 ms, killed (-9) 30 s in,
# and started again on its store 2 s after the link returns; A and C hold every one of them.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py cut_records_after_kill -- "$@"
