#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds cvk and runs the whole test suite, then runs it once more
# built with AddressSanitizer and UndefinedBehaviorSanitizer. Every option the test builds depend on is said
# on each configure, so nothing a build directory cached from another command changes what runs; ctest fails
# when it finds no test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

echo "== format"
find src devserver tests fuzz bench \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format --dry-run --Werror

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVK_BUILD_TESTS=ON -DCVK_SANITIZE=OFF \
  -DCVK_FUZZ_TESTS=ON -DCVK_WERROR=$werror
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" --timeout 300

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVK_BUILD_TESTS=ON -DCVK_SANITIZE=ON \
  -DCVK_FUZZ_TESTS=OFF -DCVK_WERROR=$werror
cmake --build build-sanitize -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --no-tests=error --output-on-failure -j "$jobs" --timeout 600
