#!/usr/bin/env bash
# A host's first records reach the members that just joined: A hosts at interval 5, B and C join,
# and as soon as A lists all three A saves 5 snippets; B and C hold all 5 within 25 s.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py host_first_records -- "$@"
