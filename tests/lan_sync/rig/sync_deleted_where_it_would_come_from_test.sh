#!/usr/bin/env bash
# A record the host deleted while a member was away reaches that member from another member's
# copy: C is killed, B saves a snippet and an image record that host A takes and deletes, A is
# killed and started again (a new room, B joins), C starts again, and then C holds both, B too,
# and A neither.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py deleted_where_it_would_come_from -- "$@"
