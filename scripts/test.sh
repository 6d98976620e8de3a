#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh
# Two more jobs than processors: the windowed flows spend most of their time waiting for a window
# or a page, and a small machine would otherwise sit idle through those waits.
ctest --test-dir build --output-on-failure --parallel "$(( $(nproc) + 2 ))" --timeout 900
