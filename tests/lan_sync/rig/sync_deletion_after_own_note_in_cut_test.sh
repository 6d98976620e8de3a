#!/usr/bin/env bash
# A deletion made right after the device's own note, in a cut, with another device's earlier note
# never received: the deletion held the latest note, so the record does not come back to it.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py deletion_after_own_note_in_cut -- "$@"
