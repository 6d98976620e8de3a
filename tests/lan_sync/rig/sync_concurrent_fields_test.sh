#!/usr/bin/env bash
# Edits of one record made at once on two devices end the same everywhere: the text, note and
# tags of an image record are changed on host A and member B while B is unplugged for 9 s, then
# on members B and C while both are; each record ends with one text, note and set of tags on all
# three devices (either side's), and both texts among its versions everywhere.
# Skipped (77) without the rig or python3's sqlite3 module.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py concurrent_fields -- "$@"
