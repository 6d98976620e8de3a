#!/usr/bin/env bash
# Builds a copy of the program, its GUI module and the tests with sanitizers, runs the test suite on
# it and fails when a process reported a fault that no suppression in scripts/sanitize/ accounts for.
# Not part of the default build nor of CI.
#
#   bash scripts/sanitize.sh address [tests_NAME...]   # AddressSanitizer, LeakSanitizer and
#                                                      # UndefinedBehaviorSanitizer, in build-asan/
#   bash scripts/sanitize.sh thread [tests_NAME...]    # ThreadSanitizer, in build-tsan/
#
# Test programs named after the mode limit the run to them; without names `address` runs the whole
# suite and `thread` the programs of the threaded parts (ThreadSanitizer over everything is slow).
# Every sanitized process, the tests and the tovaline processes they start, writes its reports to
# a file of its own under BUILD/sanitizer-reports/ (a child's report never goes to a standard error
# that a test captures); the summary of them all is BUILD/sanitizer-reports/summary.txt.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

usage() {
  echo "usage: scripts/sanitize.sh address|thread [tests_NAME...]" >&2
  exit 64
}
mode="${1:-}"
[ $# -gt 0 ] && shift
case "$mode" in
  address | thread) ;;
  *) usage ;;
esac
programs=("$@")
for p in "${programs[@]}"; do
  [[ "$p" =~ ^tests_[a-z0-9_]+$ ]] && [ -d "tests/${p#tests_}" ] || {
    echo "no test program $p (one per folder under tests/: tests_FOLDER)" >&2
    exit 64
  }
done
if [ "$mode" = thread ] && [ ${#programs[@]} -eq 0 ]; then
  # The records, the clipboard collection, OCR, the shortcuts, the captures, the LAN, the automation
  # endpoint, the privacy checks, the mirror, the assistant and its history, the PDF workspace, the
  # scrolling capture, the export and the shell programs that drive the executable: where the
  # program's threads meet.
  programs=(tests_records tests_clipboard_collection tests_ocr_engine tests_local_ocr tests_global_shortcuts
    tests_shortcut_actions tests_frozen_capture tests_capture_diagnostics tests_shell
    tests_lan_sync tests_automation tests_privacy_management tests_privacy_model tests_markdown_mirror
    tests_ai_assistant tests_ai_history tests_pdf_workspace tests_scroll_capture tests_history_export)
fi

supp="$here/scripts/sanitize"
if [ "$mode" = address ]; then
  # clang: its one runtime holds AddressSanitizer and UndefinedBehaviorSanitizer, so both write to
  # the report files (GCC's separate libubsan writes to standard error whatever log_path says).
  # The shared runtime is linked into the GUI module too, which is linked with --no-undefined.
  build="$here/build-asan"
  bash scripts/setup.sh clang libclang-rt-14-dev llvm python3
  cc=clang
  cxx=clang++
  runtime_dir="$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")"
  compile_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  link_flags="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$runtime_dir"
else
  # GCC: its ThreadSanitizer runtime links into shared objects as well; clang 14's shared one does
  # not start on this system.
  build="$here/build-tsan"
  bash scripts/setup.sh libtsan2 python3
  cc=gcc
  cxx=g++
  compile_flags="-fsanitize=thread -fno-omit-frame-pointer"
  link_flags="-fsanitize=thread"
fi

mkdir -p "$build"
# One run per build folder at a time: a second one would rebuild under the first's tests. The tests
# and what they start do not inherit the lock (9>&- below).
exec 9>"$build/.sanitize.lock"
if ! flock -n 9; then
  echo "another scripts/sanitize.sh $mode is running on $build" >&2
  exit 75
fi

started=$(date +%s)
nice -n 10 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$compile_flags" -DCMAKE_CXX_FLAGS="$compile_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$link_flags" \
  -DTOVALINE_BUILD_TESTS=ON -DTOVALINE_BUILD_BENCH=OFF -DTOVALINE_BUILD_FUZZ=OFF >/dev/null
# The build's own generators run sanitized too; their findings stop the build on standard error.
if [ ${#programs[@]} -gt 0 ]; then
  nice -n 10 cmake --build "$build" --parallel "$(nproc)" --target tovaline "${programs[@]}"
else
  nice -n 10 cmake --build "$build" --parallel "$(nproc)"
fi
built=$(date +%s)

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# A test folder holding only the chosen programs' tests: CTest reads the entries each program's
# group file makes (cmake/test_groups.cmake).
tests_dir="$build"
if [ ${#programs[@]} -gt 0 ]; then
  tests_dir="$build/sanitize-selection"
  rm -rf "$tests_dir"
  mkdir -p "$tests_dir"
  for p in "${programs[@]}"; do
    echo "include(\"$build/${p}_groups_include.cmake\")"
  done >"$tests_dir/CTestTestfile.cmake"
fi

# log_exe_name: the report file names its program (asan.tovaline.PID, tsan.tests_shell.PID).
if [ "$mode" = address ]; then
  # A memory error stops its process (its state is no longer trusted); undefined behaviour is
  # reported and the run goes on, so one run shows every instance. check_initialization_order
  # catches a static initialiser reading another file's global before that one is set.
  # intercept_tls_get_addr=0: with glibc 2.36 the leak checker of clang 14 misreads the dynamic TLS
  # of processes that load GTK and crashes at exit ("Tracer caught signal 11"); without the
  # interception it scans the threads' static TLS only.
  export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:suppressions=$supp/asan.supp:halt_on_error=1:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=1"
  export UBSAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=0"
else
  # A race does not stop its process: every race of a run is reported, then the process exits 66.
  # ignore_noninstrumented_modules: the libraries not built with ThreadSanitizer synchronise their
  # threads with atomics it cannot see; only the calls our own code makes are checked. Without it
  # the runtime also crashes symbolising ONNX Runtime's frames ("nested bug in the same thread").
  export TSAN_OPTIONS="log_path=$reports/tsan:log_exe_name=1:suppressions=$supp/tsan.supp:print_suppressions=1:halt_on_error=0:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1"
fi

# GTK's accessibility bridge connects to the session's accessibility bus and keeps that connection
# and its strings until the process ends; nothing here tests accessibility.
export NO_AT_BRIDGE=1

set +e
# The tests that show windows start their own Xvfb, as in scripts/test.sh.
nice -n 10 ctest --test-dir "$tests_dir" --output-on-failure --parallel "$(nproc)" --timeout 900 \
  >"$reports/ctest.log" 2>&1 9>&-
ctest_status=$?
if [ "$ctest_status" -ne 0 ]; then
  # Sanitized programs run several times slower, and the flows that wait on a window or on the
  # recogniser can miss their time under a full parallel load: a failed test runs again alone, and
  # only a second failure counts. Both logs stay.
  nice -n 10 ctest --test-dir "$tests_dir" --rerun-failed --output-on-failure --timeout 900 \
    >"$reports/ctest-rerun.log" 2>&1 9>&-
  ctest_status=$?
  echo "failed tests run again alone: $(grep -cE '^\s*[0-9]+/[0-9]+ Test' "$reports/ctest-rerun.log") (log $reports/ctest-rerun.log)" >&2
  grep -E "tests passed|tests failed|^\s+[0-9]+ - " "$reports/ctest-rerun.log" >&2 || true
fi
set -e
finished=$(date +%s)
grep -E "tests passed|tests failed|^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception|Not Run)" \
  "$reports/ctest.log" || true

set +e
python3 "$supp/reports.py" --mode "$mode" --root "$here" "$reports"
reports_status=$?
set -e
echo "sanitize: $mode; build $((built - started)) s, tests $((finished - built)) s; ctest exited with" \
  "$ctest_status (log $reports/ctest.log); reports in $reports/" >&2
if [ "$reports_status" -ne 0 ]; then exit "$reports_status"; fi
exit "$ctest_status"
