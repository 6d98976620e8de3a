#!/usr/bin/env bash
# A member comes back into the room after a long session: once B knows more than 10,000 records
# of one session (it saves 10,100 snippets in bulk here, as a long day gets there), B is unplugged
# past the expiry for 35 s (interval 3); within 30 s of the heal it is in A's room again.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py rejoin_after_full_session -- "$@"
