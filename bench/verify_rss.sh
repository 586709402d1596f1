#!/usr/bin/env bash
# Peak resident memory of `cvk verify --released` checking a release whose payload is one large file
# (SIZE_GIB, default 2), downloaded from a local cvk-devserver. The download streams through the checks, so
# the figure must not grow with the payload, and nothing of it is written to disk.
#
#   bench/verify_rss.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
devserver=$build/cvk-devserver
size_gib=${SIZE_GIB:-2}
for tool in /usr/bin/time head bc; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x $cvk && -x $devserver ]] || { echo "cvk or cvk-devserver not found in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cvk-verify-bench-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$devserver" --port 0 --data-dir "$work/data" --token bench --quiet >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.out")
export CORVANE_BACKEND=$url CORVANE_TOKEN=bench TMPDIR=$work HOME=$work

# A payload that is not all zeros, uncompressed (so its full size travels), released through the server.
mkdir -p "$work/project"
cd "$work/project"
head -c "$((size_gib * 1024 * 1024 * 1024))" /dev/urandom >image.bin
"$cvk" --signing-method remote init --persist /data >/dev/null
"$cvk" --signing-method remote prepare -t image.bin --disable-compression >/dev/null
"$cvk" --signing-method remote release >/dev/null
rm image.bin

start=$(date +%s.%N)
/usr/bin/time -f "%M" -o "$work/rss" "$cvk" --signing-method remote verify --released >"$work/verify.out"
end=$(date +%s.%N)
cat "$work/verify.out"
echo "payload: ${size_gib} GiB downloaded and checked, peak RSS of cvk verify --released: $(cat "$work/rss") KiB," \
  "wall time: $(echo "$end - $start" | bc) s"
