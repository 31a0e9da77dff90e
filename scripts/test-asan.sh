#!/usr/bin/env bash
# Builds into build-asan/ with AddressSanitizer and runs the whole suite with leak checks. The units run once; the
# behaviour tests, which drive the real program against deadlines that a loaded machine can miss, may run a second
# time when the first fails. Every sanitizer report is written to build-asan/sanitizer-reports/ instead of the
# tests' output, so that none goes unseen: a report fails the run even when its test passed or passed on the retry.
#   scripts/test-asan.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build-asan
BUILD_DIR=$build_dir "$root/scripts/build.sh" -DTANDRIL_SANITIZE=address
reports=$build_dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=1:log_path=$reports/report
cd "$build_dir"
status=0
ctest -j2 --output-on-failure -E '^behaviour\.' || status=1
ctest -j2 --output-on-failure -R '^behaviour\.' --repeat until-pass:2 || status=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "test-asan: the sanitizer reported (build-asan/sanitizer-reports/):" >&2
  cat "$reports"/* >&2
  status=1
fi
exit $status
