#!/usr/bin/env bash
# A long session refuses no record: one hosted session (interval 3) takes 9,960 snippets saved in
# bulk by its three devices (each bridge gets all its requests at once: about 7 s to save, 5 s
# more to reach everyone), then 120 more; each of those reaches every device and no status warns
# of one (the run takes about 45 s, 80 s when it fails).
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py session_limit -- "$@"
