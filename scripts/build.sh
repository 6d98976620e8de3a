#!/usr/bin/env bash
# Configures and builds (incremental; ccache when present): the application's build into build/, or
# with TOVALINE_BUILD_DIR and TOVALINE_BUILD_TYPE another one (scripts/test.sh: build-tests/, Check).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
dir="${TOVALINE_BUILD_DIR:-build}"
# The benchmarks only when asked for (TOVALINE_BUILD_BENCH=ON): neither the application nor the
# tests need them, and on a small machine they are a tenth of a cold build.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${TOVALINE_BUILD_TYPE:-Release}" \
  -DTOVALINE_BUILD_BENCH="${TOVALINE_BUILD_BENCH:-OFF}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
