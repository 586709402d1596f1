#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds cvk and runs the whole test suite, then runs it once more
# built with AddressSanitizer and UndefinedBehaviorSanitizer. Every option the test builds depend on is said
# on each configure, so nothing a build directory cached from another command changes what runs; ctest fails
# when it finds no test. The second test run runs even when the first failed, and the last line says how many
# tests ran and passed in each build.
set -euo pipefail
cd "$(dirname "$0")/.."

# "<build>: N of N tests passed[, N failed][, N skipped]" from a ctest JUnit report, or "<build>: not run".
tally() {
  if [ ! -s "$2" ]; then
    echo "$1: not run"
    return
  fi
  python3 -c '
import sys
import xml.etree.ElementTree as ET

build, report = sys.argv[1:]
suite = ET.parse(report).getroot()
tests = int(suite.get("tests", 0))
failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
line = f"{build}: {tests - failed - skipped} of {tests} tests passed"
if failed:
    line += f", {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
' "$1" "$2" || echo "$1: no count (the report could not be read)"
}

reports="$(mktemp -d)"
summary() {
  local status=$?
  trap - EXIT
  echo "== result: $(tally "normal build" "$reports/build.xml"); $(tally "sanitizer build" "$reports/sanitize.xml")"
  rm -rf "$reports"
  exit "$status"
}
trap summary EXIT

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
failed=0

echo "== format"
find src devserver tests fuzz bench \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format --dry-run --Werror

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVK_BUILD_TESTS=ON -DCVK_SANITIZE=OFF \
  -DCVK_FUZZ_TESTS=ON -DCVK_WERROR=$werror
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" --timeout 300 \
  --output-junit "$reports/build.xml" || failed=1

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVK_BUILD_TESTS=ON -DCVK_SANITIZE=ON \
  -DCVK_FUZZ_TESTS=OFF -DCVK_WERROR=$werror
cmake --build build-sanitize -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --no-tests=error --output-on-failure -j "$jobs" --timeout 600 \
  --output-junit "$reports/sanitize.xml" || failed=1
exit "$failed"
