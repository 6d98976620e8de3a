#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
# A build of its own (Check: the libraries at -Og, see CMakeLists.txt), so that the application's
# build/ stays as it ships.
TOVALINE_BUILD_DIR=build-tests TOVALINE_BUILD_TYPE=Check bash scripts/build.sh
# Two more jobs than processors: the windowed flows spend most of their time waiting for a window
# or a page, and a small machine would otherwise sit idle through those waits.
status=0
ctest --test-dir build-tests --output-on-failure --parallel "$(( $(nproc) + 2 ))" --timeout 900 || status=$?
if [ "$status" -ne 0 ]; then
  # The failures again, after the summary: in a long log the lines that say why a test failed are
  # otherwise far from its end, which is what a CI page shows.
  python3 scripts/failure_digest.py build-tests/Testing/Temporary || true
fi
exit "$status"
