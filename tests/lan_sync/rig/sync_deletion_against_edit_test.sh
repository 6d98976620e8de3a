#!/usr/bin/env bash
# A deletion against an edit made at the same time keeps the record with the edit: during a 20 s
# unplug of B (interval 3, within the expiry) B deletes image record E1 while A gives it a new
# text, and B gives E2 a new text while A deletes it. Afterwards E1 is back on B with A's text
# and versions, E2 back on A with B's, each the same on all three.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py deletion_against_edit -- "$@"
