#!/usr/bin/env bash
# An edit made while cut off past the expiry reaches every device: at interval 3 A makes image
# records E1 and E2; member B is isolated for 40 s and gives E1 a new text, then host A is
# isolated for 40 s and B gives E2 a new text. After each heal all three hold B's text, current
# and among the versions.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py edit_in_cut -- "$@"
