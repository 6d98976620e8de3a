#!/usr/bin/env bash
# Nothing saved across a room switch is lost: B, isolated past the expiry (interval 3), hosts a
# room of its own; 5 s later it is back and switches to A's room. A and B save a snippet every
# 20 ms from 3 s before the heal to 2 s after the switch; every one of B's reaches A and C, every
# one of A's reaches B (lost ones are counted by when they were saved: alone, between the heal
# and the switch, in it, after it).
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py records_across_switch -- "$@"
