# Shared by the local OCR benchmarks (sourced, from the repository root): their one --cores option,
# the Release build of a bench target, and the comparison peer, pinned in this one place.
#
# The peer is for the benchmarks only and never a dependency of the program: its packages are
# pinned, fetched with install scripts off, and kept in .cache/ocr-peer/.

build="${TOVALINE_BENCH_BUILD_DIR:-build-bench}"
peer=".cache/ocr-peer"
models="$build/resources/ocr/ppocrv6-small"

# Reads the script's arguments (only --cores LIST): sets `cores` and `pin`, the taskset prefix it asks for.
ocr_bench_arguments() {
  cores=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --cores) [[ $# -ge 2 ]] || { echo "--cores needs a list" >&2; exit 2; }; cores="$2"; shift 2 ;;
      --cores=*) cores="${1#--cores=}"; shift ;;
      *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
  done
  pin=()
  if [[ -n "$cores" ]]; then
    command -v taskset >/dev/null || { echo "taskset is not available" >&2; exit 1; }
    pin=(taskset -c "$cores")
  fi
}

# Builds `target` and the model files in $build (Release, the benchmarks on; ccache when present).
build_ocr_bench() {
  local target="$1"
  echo "== building $target in $build" >&2
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALINE_BUILD_TESTS=ON -DTOVALINE_BUILD_BENCH=ON \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" --target "$target" tova_ocr_resources --parallel "$(nproc)" >/dev/null
}

# Installs the peer into $peer and checks its pinned versions and its runtime's binding.
install_ocr_peer() {
  echo "== installing the peer into $peer" >&2
  mkdir -p "$peer"
  cat >"$peer/package.json" <<'EOF'
{
  "name": "tovaline-ocr-peer",
  "private": true,
  "description": "Comparison peer of the local OCR benchmarks only; not part of the program.",
  "dependencies": {
    "@gutenye/ocr-node": "1.4.8"
  },
  "overrides": {
    "onnxruntime-node": "1.30.0"
  }
}
EOF
  (cd "$peer" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
  local want name version got
  for want in "@gutenye/ocr-node 1.4.8" "onnxruntime-node 1.30.0"; do
    read -r name version <<<"$want"
    got="$(node -p "require('./$peer/node_modules/$name/package.json').version")"
    [[ "$got" == "$version" ]] || { echo "peer package $name is $got, expected $version" >&2; exit 1; }
  done
  # With install scripts off the runtime's binaries must already be in the package.
  [[ -f "$peer/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/onnxruntime_binding.node" ]] ||
    { echo "onnxruntime-node ships no linux x64 binding" >&2; exit 1; }
}
