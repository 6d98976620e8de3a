#!/usr/bin/env bash
# Installs what is needed, builds, and starts the application. Extra arguments go to tovaline.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh
exec ./build/tovaline "$@"
