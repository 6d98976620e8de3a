#!/usr/bin/env bash
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py quick_heal_after_hosting -- "$@"
