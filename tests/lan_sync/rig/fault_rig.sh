# Starts fault_rig.py or one of fault_cases.py's cases inside the namespace rig (sourced by a
# *_test.sh script as its first step):
#
#   fault_rig_run NAMESPACES PROGRAM [ARG...] -- SCRIPT_ARGS...
#
# PROGRAM is fault_rig.py or fault_cases.py (beside this file), run by the python3 found outside
# the rig with --tovaline added. SCRIPT_ARGS are the test script's own: the lan_peer path (tovaline
# is found beside it, or at TOVALINE_EXE), then optionally the tests_platform path that CTest
# passes, then options for PROGRAM (e.g. --seed 7 --duration 1800). Ends the script: 0 pass,
# 1 fail, 77 skip (no rig, python3 or sqlite3 on this machine).

fault_rig_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fault_rig_run() {
  local namespaces="$1" program="$2" python tovaline
  shift 2
  local fixed=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    fixed+=("$1")
    shift
  done
  [ "${1:-}" = "--" ] && shift
  tovaline="${TOVALINE_EXE:-$(dirname "${1:-.}")/tovaline}"
  [ $# -gt 0 ] && shift
  # CTest passes the platform tests' path second; options for the program follow it.
  if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then shift; fi
  command -v python3 >/dev/null || { echo "SKIP: python3 is not installed" >&2; exit 77; }
  # The interpreter itself, not a version manager's shim, which looks for its settings under a
  # HOME that the rig replaces.
  python="$(python3 -c 'import sys; print(sys.executable)')"
  "$python" -c 'import sqlite3' 2>/dev/null || { echo "SKIP: python3 has no sqlite3 module" >&2; exit 77; }
  [ -x "$tovaline" ] || { echo "FAIL: no tovaline executable at $tovaline (build the tovaline target)" >&2; exit 1; }
  tovaline="$(cd "$(dirname "$tovaline")" && pwd)/$(basename "$tovaline")"
  local status=0
  bash "$fault_rig_here/../../support/lan_netns.sh" --namespaces "$namespaces" -- \
    "$python" -B -u "$fault_rig_here/$program" --tovaline "$tovaline" "${fixed[@]}" "$@" || status=$?
  # A rig that could not be set up is a failure of the run, not a skip.
  [ "$status" != 2 ] || status=1
  exit "$status"
}
