#!/usr/bin/env bash
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/fault_rig.sh"
fault_rig_run 3 fault_cases.py host_first_records -- "$@"
