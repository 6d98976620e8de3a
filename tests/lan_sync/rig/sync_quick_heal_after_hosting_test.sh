#!/usr/bin/env bash
# A cut that ends just as the device starts hosting alone loses nothing: at interval 5 member B
# is isolated while it saves a snippet every 200 ms; the link comes back the moment B's status
# shows it hosting alone (about 7 s after the expiry), B rejoins A's room, and every snippet it
# saved during the cut reaches A and C.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py quick_heal_after_hosting -- "$@"
