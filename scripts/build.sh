#!/usr/bin/env bash
# Configures and builds into build/ (incremental; ccache when present).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
# The benchmarks only when asked for (TOVALINE_BUILD_BENCH=ON): neither the application nor the
# tests need them, and on a small machine they are a tenth of a cold build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALINE_BUILD_BENCH="${TOVALINE_BUILD_BENCH:-OFF}" >/dev/null
cmake --build build --parallel "$(nproc)"
