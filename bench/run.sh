#!/usr/bin/env bash
# Asset preparation benchmark: `cvk prepare` side by side with the public tools that do the same work.
#
#   bench/run.sh [build-dir]
#
#   tree   prepare of a copy of /usr/include   vs  zstd -3 -q -r --no-check,
#                                                 and find | xargs -P<cores> zstd -3 -q --no-check
#   image  prepare of a 1 GiB image            vs  zstd -3 --no-check -T0
#   zip    prepare --zip-target of the tree    vs  zip -0 -X -r -q
#
# Each pair runs in alternation (A B A B ...) on warm page caches; the script prints min and median of wall time,
# CPU time and peak RSS of each side, and min and median of the per-round ratio A/B. Signing goes to a fake
# signing service on 127.0.0.1 (python3), so that it costs a loopback request and nothing else.
#
# Environment: ROUNDS (default 5), IMAGE_MIB (default 1024), BENCH_DIR (parent of the scratch directory, default
# $TMPDIR or /tmp), ONLY (space-separated subset of "tree image zip"). Inputs are built from /usr and removed at
# the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
rounds=${ROUNDS:-5}
image_mib=${IMAGE_MIB:-1024}
only=${ONLY:-tree image zip}
cores=$(nproc)

[[ -x $cvk ]] || { echo "cvk not found; build it first: cmake --build $build --target cvk" >&2; exit 1; }
for tool in zstd zip unzip python3 /usr/bin/time xargs; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cvk-bench-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The fake signing service: POST /tokens/ota_sign answers {"signature":"x"}.
cat >"$work/signer.py" <<'PY'
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b'{"signature":"x"}' if self.path == "/tokens/ota_sign" else b'{}'
        self.send_response(200 if self.path == "/tokens/ota_sign" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/signer.py" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
export CORVANE_BACKEND="http://127.0.0.1:$port" CORVANE_TOKEN=bench

manifest='{"id": "", "ts": "1.2", "version": 1, "name": "bench", "signature": "", "files": []}'
echo "$manifest" >"$work/manifest.json"
prepare=("$cvk" --signing-method remote -m "$work/manifest.json" prepare)

echo "== inputs in $work ($cores cores)"
if [[ " $only " == *" tree "* || " $only " == *" zip "* ]]; then
  # Links are followed in the copy: a link to a directory in a tree is an error for prepare.
  cp -rL /usr/include "$work/tree" 2>/dev/null || true
  find "$work/tree" ! -type f ! -type d -delete
  for copy in zstd_tree xargs_tree zip_tree; do cp -a "$work/tree" "$work/$copy"; done
  tree_files=$(find "$work/tree" -type f | wc -l)
  # Four batches of files per core for the xargs pipeline: few process starts, little imbalance at the end.
  batch=$(((tree_files + 4 * cores - 1) / (4 * cores)))
  echo "tree: $tree_files files, $(du -sm "$work/tree" | cut -f1) MiB"
fi
if [[ " $only " == *" image "* ]]; then
  # A compressible image made of the files of /usr in a fixed order, cut to size.
  set +o pipefail
  find /usr -xdev -type f -size +0 -readable -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((image_mib * 1024 * 1024)) >"$work/image.img"
  set -o pipefail
  echo "image: $(($(stat -c %s "$work/image.img") / 1024 / 1024)) MiB"
fi

# run <name> <command...>: time one run; appends "wall cpu rss_kib" to $work/t.<name>.
run() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >"$work/t.$name.stdout" 2>"$work/t.$name.stderr" || {
    echo "$name failed:" >&2
    cat "$work/t.$name.stderr" >&2
    exit 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$work/t.$name"
}

warm() { tar -cf - -C "$work" "$@" | cat >/dev/null; }

# summary <name>: min and median wall, min CPU, max peak RSS in MiB over the rounds.
summary() {
  sort -n "$work/t.$1" | awk '
    { wall[NR] = $1; if (NR == 1 || $2 < cpu) cpu = $2; if ($3 > rss) rss = $3 }
    END { printf "%8.2f %8.2f %8.2f %9.1f", wall[1], wall[int((NR + 1) / 2)], cpu, rss / 1024 }'
}
# ratios <a> <b>: min and median of the per-round wall-time ratio a/b.
ratios() {
  paste -d' ' "$work/t.$1" "$work/t.$2" | awk '{ print ($4 > 0 ? $1 / $4 : 0) }' | sort -n |
    awk '{ r[NR] = $1 } END { printf "min %.2fx, median %.2fx", r[1], r[int((NR + 1) / 2)] }'
}
row() { printf "%-50s %s\n" "$1" "$(summary "$2")"; }

results=()
if [[ " $only " == *" tree "* ]]; then
  echo "== tree, $rounds rounds"
  for ((i = 1; i <= rounds; i++)); do
    find "$work/tree" -name '*.corvanezstd' -delete
    warm tree
    run cvk_tree "${prepare[@]}" -t "$work/tree"
    find "$work/zstd_tree" -name '*.zst' -delete
    warm zstd_tree
    run zstd_tree zstd -3 -q -r --no-check "$work/zstd_tree"
    find "$work/xargs_tree" -name '*.zst' -delete
    warm xargs_tree
    run xargs_tree sh -c 'find "$1" -type f -print0 | xargs -0 -P"$2" -n "$3" zstd -3 -q --no-check' sh \
      "$work/xargs_tree" "$cores" "$batch"
  done
  # Every payload restores its file.
  find "$work/tree" -name '*.corvanezstd' -print0 >"$work/payloads"
  while IFS= read -r -d '' p; do
    zstd -d -q -c "$p" | cmp -s - "${p%.corvanezstd}" || { echo "payload $p does not restore its file" >&2; exit 1; }
  done <"$work/payloads"
  results+=("tree prepare / zstd -r:        $(ratios cvk_tree zstd_tree)  (target <= 0.8x)")
  results+=("tree prepare / xargs -P$cores zstd:  $(ratios cvk_tree xargs_tree)  (target <= 1.2x)")
fi
if [[ " $only " == *" image "* ]]; then
  echo "== image, $rounds rounds"
  for ((i = 1; i <= rounds; i++)); do
    rm -f "$work/image.img.corvanezstd"
    warm image.img
    run cvk_image "${prepare[@]}" -t "$work/image.img"
    rm -f "$work/image.zst"
    warm image.img
    run zstd_image zstd -3 --no-check -T0 -q "$work/image.img" -o "$work/image.zst"
  done
  zstd -d -q -c "$work/image.img.corvanezstd" | cmp -s - "$work/image.img" ||
    { echo "the image payload does not restore the image" >&2; exit 1; }
  results+=("image prepare / zstd -T0:       $(ratios cvk_image zstd_image)  (target <= 1.0x)")
fi
if [[ " $only " == *" zip "* ]]; then
  echo "== zip, $rounds rounds"
  for ((i = 1; i <= rounds; i++)); do
    rm -f "$work/zip_tree.zip"
    warm zip_tree
    run cvk_zip "${prepare[@]}" -t "$work/zip_tree" --zip-target
    rm -f "$work/tool.zip"
    warm zip_tree
    run zip_tool sh -c 'cd "$1" && zip -0 -X -r -q tool.zip zip_tree' sh "$work"
  done
  unzip -tq "$work/zip_tree.zip" >/dev/null || { echo "unzip -t failed on the archive" >&2; exit 1; }
  results+=("zip prepare / zip -0:           $(ratios cvk_zip zip_tool)  (target <= 0.5x)")
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
printf "%-50s %8s %8s %8s %9s\n" "" "min s" "median s" "cpu s" "peak MiB"
[[ -s $work/t.cvk_tree ]] && row "cvk prepare, tree" cvk_tree && row "zstd -3 -q -r --no-check" zstd_tree &&
  row "find | xargs -P$cores -n $batch zstd -3 -q --no-check" xargs_tree
[[ -s $work/t.cvk_image ]] && row "cvk prepare, ${image_mib} MiB image" cvk_image && row "zstd -3 --no-check -T0" zstd_image
[[ -s $work/t.cvk_zip ]] && row "cvk prepare --zip-target, tree" cvk_zip && row "zip -0 -X -r -q" zip_tool
echo
printf "%s\n" "${results[@]}"
