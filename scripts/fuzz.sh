#!/usr/bin/env bash
# Builds one libFuzzer target (fuzz/NAME.cpp) with clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer into build-fuzz/, and runs it for SECONDS on its seed corpus fuzz/corpus/NAME/.
# New inputs go to build-fuzz/corpus/NAME/, crash, leak and timeout files to build-fuzz/, the log to
# build-fuzz/NAME.log. Not part of the default build nor of CI.
#
#   bash scripts/fuzz.sh NAME SECONDS [extra libFuzzer options...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh NAME SECONDS [libFuzzer options...]" >&2
  echo "targets: $(cd fuzz && ls -- *.cpp | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
  exit 64
fi
name="$1"
seconds="$2"
shift 2
if [ ! -f "fuzz/$name.cpp" ]; then
  echo "no fuzz target fuzz/$name.cpp" >&2
  exit 64
fi
case "$seconds" in
  '' | *[!0-9]*) echo "SECONDS must be a whole number" >&2; exit 64 ;;
esac

# clang and libFuzzer's runtime besides what the build needs; apt skips what is already there.
bash scripts/setup.sh clang libclang-rt-14-dev

build="$here/build-fuzz"
# Several targets may be built and run at once: one configure and build at a time.
mkdir -p "$build"
(
  flock 9
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTOVALINE_BUILD_FUZZ=ON -DTOVALINE_BUILD_TESTS=OFF -DTOVALINE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target "fuzz_$name" --parallel "$(nproc)"
) 9>"$build/.build.lock"

corpus="$build/corpus/$name"
mkdir -p "$corpus" "$build/artifacts/$name"
# The targets that need a folder to write in get one that is removed afterwards.
# /dev/shm when there is one: the settings target writes and syncs a file on every run.
scratch_root="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_root=/dev/shm; fi
scratch="$(mktemp -d "$scratch_root/tovaline-fuzz-$name.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

set +e
# New inputs go to the first folder only; the seeds are read, never written.
TOVALINE_FUZZ_SCRATCH="$scratch" \
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  "$build/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" "$@" \
  "$corpus" "fuzz/corpus/$name" 2>&1 | tee "$build/$name.log"
status=${PIPESTATUS[0]}
set -e
echo "fuzz: $name exited with $status; log $build/$name.log, findings in $build/artifacts/$name/" >&2
exit "$status"
