#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds cvk and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVK_BUILD_TESTS=OFF >/dev/null
cmake --build build --target cvk >/dev/null
./build/cvk --help
