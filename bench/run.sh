#!/usr/bin/env bash
# Asset preparation benchmark: `cvk prepare` side by side with the public tools that do the same work.
#
#   bench/run.sh [build-dir]
#
#   tree100k  prepare of 100,000 small text files (bench/make_tree.py)  vs  zstd -3 -q -r --no-check
#   tree      prepare of a copy of /usr/include                         vs  zstd -3 -q -r --no-check,
#                                                                          and find | xargs -P<cores> zstd -3 -q --no-check
#   image     prepare of a 1 GiB image                                  vs  zstd -3 --no-check -T0, on every core
#                                                                           and held to two (taskset -c 0,1); the
#                                                                           payload's SHA-256 on 1, 2 and all cores
#   zip       prepare --zip-target of the /usr/include copy             vs  zip -0 -X -r -q
#   plans     release --dry-run and verify of the prepared 100,000-file manifest (memory only)
#
# Each pair runs in alternation (A B A B ...) on warm page caches; the script prints min and median of wall time,
# CPU time and peak RSS of each side, and min and median of the per-round ratio A/B of wall time and of peak RSS.
# Memory per file is the growth of prepare's (and the plans') peak RSS from a tree of 1,000 files to the large
# tree, divided by the files added. Signing goes to a fake signing service on 127.0.0.1 (python3) that answers
# at once, so that it costs a loopback request and nothing else.
#
# Environment: ROUNDS (default 5), IMAGE_MIB (default 1024), BENCH_DIR (parent of the scratch directory, default
# $TMPDIR or /tmp), ONLY (space-separated subset of "tree100k tree image zip plans"), NICENESS (default 10: the
# whole run, both sides alike, yields to interactive work on a shared machine), REFERENCE (another build's cvk,
# for example main's: it runs beside this one in tree100k, tree and plans, for its figures under the same load).
# Inputs are made in the scratch directory and removed at the end.
set -euo pipefail
renice -n "${NICENESS:-10}" -p $$ >/dev/null

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
rounds=${ROUNDS:-5}
image_mib=${IMAGE_MIB:-1024}
only=${ONLY:-tree100k tree image zip plans}
cores=$(nproc)
wants() { [[ " $only " == *" $1 "* ]]; }
reference=${REFERENCE:-}
[[ -z $reference || -x $reference ]] || { echo "REFERENCE is not a program: $reference" >&2; exit 1; }

[[ -x $cvk ]] || { echo "cvk not found; build it first: cmake --build $build --target cvk" >&2; exit 1; }
for tool in zstd zip unzip python3 /usr/bin/time xargs taskset sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cvk-bench-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The fake backend: POST /tokens/ota_sign answers {"signature":"x"}, GET answers 404 (no release yet).
cat >"$work/backend.py" <<'PY'
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(404, b"{}")
    def do_POST(self):
        left = int(self.headers.get("Content-Length", 0))
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                break
            left -= len(got)
        ok = self.path == "/tokens/ota_sign"
        self.reply(200 if ok else 404, b'{"signature":"x"}' if ok else b"{}")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/backend.py" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
export CORVANE_BACKEND="http://127.0.0.1:$port" CORVANE_TOKEN=bench

manifest='{"id": "", "ts": "1.2", "version": 1, "name": "bench", "signature": "", "files": []}'
fresh_manifest() { echo "$manifest" >"$work/manifest.json"; }
prepare=("$cvk" --signing-method remote -m "$work/manifest.json" prepare)
ref_prepare=("$reference" --signing-method remote -m "$work/manifest.json" prepare)

echo "== inputs in $work ($cores cores)"
if wants tree100k || wants plans; then
  python3 "$here/make_tree.py" "$work/t100k" 1000 100 1500
  python3 "$here/make_tree.py" "$work/t1k" 10 100 1500
  cp -a "$work/t100k" "$work/zstd_t100k"
  cp -a "$work/t1k" "$work/zstd_t1k"
  echo "tree100k: $(find "$work/t100k" -type f | wc -l) files, $(du -sm "$work/t100k" | cut -f1) MiB"
fi
if wants tree || wants zip; then
  # Links are followed in the copy: a link to a directory in a tree is an error for prepare.
  cp -rL /usr/include "$work/tree" 2>/dev/null || true
  find "$work/tree" ! -type f ! -type d -delete
  for copy in zstd_tree xargs_tree zip_tree; do cp -a "$work/tree" "$work/$copy"; done
  tree_files=$(find "$work/tree" -type f | wc -l)
  # Four batches of files per core for the xargs pipeline: few process starts, little imbalance at the end.
  batch=$(((tree_files + 4 * cores - 1) / (4 * cores)))
  echo "tree: $tree_files files, $(du -sm "$work/tree" | cut -f1) MiB"
fi
if wants image; then
  # A compressible image made of the files of /usr in a fixed order, cut to size.
  set +o pipefail
  find /usr -xdev -type f -size +0 -readable -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((image_mib * 1024 * 1024)) >"$work/image.img"
  set -o pipefail
  echo "image: $(($(stat -c %s "$work/image.img") / 1024 / 1024)) MiB"
fi

# run <name> <command...>: time one run; appends "wall cpu rss_kib" to $work/t.<name>. `expect` is the exit
# status the command is to end with (verify of a manifest signed by the fake service fails its signature).
expect=0
run() {
  local name=$1
  shift
  local status=0
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >"$work/t.$name.stdout" 2>"$work/t.$name.stderr" ||
    status=$?
  if [[ $status != "$expect" ]]; then
    echo "$name failed ($status):" >&2
    cat "$work/t.$name.stderr" >&2
    exit 1
  fi
  grep -v '^Command exited' "$work/time.out" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' >>"$work/t.$name"
}

warm() { tar -cf - -C "$work" "$@" | cat >/dev/null; }

# summary <name>: min and median wall, min CPU, max peak RSS in MiB over the rounds.
summary() {
  sort -n "$work/t.$1" | awk '
    { wall[NR] = $1; if (NR == 1 || $2 < cpu) cpu = $2; if ($3 > rss) rss = $3 }
    END { printf "%8.2f %8.2f %8.2f %9.1f", wall[1], wall[int((NR + 1) / 2)], cpu, rss / 1024 }'
}
# ratios <a> <b> [column]: min and median of the per-round ratio a/b of wall time (column 1) or peak RSS (3).
ratios() {
  local column=${3:-1}
  paste -d' ' "$work/t.$1" "$work/t.$2" | awk -v c="$column" '{ print ($(c + 3) > 0 ? $c / $(c + 3) : 0) }' |
    sort -n | awk '{ r[NR] = $1 } END { printf "min %.2fx, median %.2fx", r[1], r[int((NR + 1) / 2)] }'
}
# max_rss <name>: the largest peak RSS of the rounds, in KiB.
max_rss() { awk '$3 > m { m = $3 } END { print m }' "$work/t.$1"; }
# per_file <small> <large> <files added>: bytes of peak RSS per file from the small run to the large one.
per_file() { echo $((($(max_rss "$2") - $(max_rss "$1")) * 1024 / $3)); }
row() { printf "%-52s %s\n" "$1" "$(summary "$2")"; }

results=()
if wants tree100k; then
  echo "== tree100k, $rounds rounds"
  for ((i = 1; i <= rounds; i++)); do
    find "$work/t100k" -name '*.corvanezstd' -delete
    fresh_manifest
    warm t100k
    run cvk_t100k "${prepare[@]}" -t "$work/t100k"
    find "$work/zstd_t100k" -name '*.zst' -delete
    warm zstd_t100k
    run zstd_t100k zstd -3 -q -r --no-check "$work/zstd_t100k"
    find "$work/t1k" -name '*.corvanezstd' -delete
    fresh_manifest
    run cvk_t1k "${prepare[@]}" -t "$work/t1k"
    find "$work/zstd_t1k" -name '*.zst' -delete
    run zstd_t1k zstd -3 -q -r --no-check "$work/zstd_t1k"
    if [[ -n $reference ]]; then
      for size in t100k t1k; do
        find "$work/$size" -name '*.corvanezstd' -delete
        fresh_manifest
        warm "$size"
        run "ref_$size" "${ref_prepare[@]}" -t "$work/$size"
      done
    fi
  done
  results+=("tree100k prepare / zstd -r:    $(ratios cvk_t100k zstd_t100k)  (target <= 0.6x)")
  results+=("tree100k peak RSS: $(($(max_rss cvk_t100k) / 1024)) MiB (target <= 64 MiB), per file: $(per_file \
    cvk_t1k cvk_t100k 99000) bytes (target <= 400); zstd -r: $(($(max_rss zstd_t100k) / 1024)) MiB, per file: \
$(per_file zstd_t1k zstd_t100k 99000) bytes")
  [[ -n $reference ]] && results+=("tree100k reference / zstd -r:   $(ratios ref_t100k zstd_t100k); peak RSS \
$(($(max_rss ref_t100k) / 1024)) MiB, per file: $(per_file ref_t1k ref_t100k 99000) bytes")
fi
if wants plans; then
  echo "== plans of the 100,000-file manifest, $rounds rounds"
  # The large manifest, and a small one for the base figure.
  for size in t1k t100k; do
    find "$work/$size" -name '*.corvanezstd' -delete
    fresh_manifest
    "${prepare[@]}" -t "$work/$size" >/dev/null
    cp "$work/manifest.json" "$work/manifest.$size.json"
  done
  for ((i = 1; i <= rounds; i++)); do
    for size in t1k t100k; do
      expect=0
      run "release_$size" "$cvk" --signing-method remote -m "$work/manifest.$size.json" release --dry-run
      expect=1 # the fake service's signature does not verify; every payload is checked all the same
      run "verify_$size" "$cvk" --public-key RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA \
        -m "$work/manifest.$size.json" verify
      expect=0
      if [[ -n $reference ]]; then
        run "ref_release_$size" "$reference" --signing-method remote -m "$work/manifest.$size.json" release --dry-run
        expect=1
        run "ref_verify_$size" "$reference" --public-key RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA \
          -m "$work/manifest.$size.json" verify
        expect=0
      fi
    done
  done
  results+=("release --dry-run, 100,000 files: $(($(max_rss release_t100k) / 1024)) MiB, per file: $(per_file \
    release_t1k release_t100k 99000) bytes")
  results+=("verify, 100,000 files:            $(($(max_rss verify_t100k) / 1024)) MiB, per file: $(per_file \
    verify_t1k verify_t100k 99000) bytes")
  if [[ -n $reference ]]; then
    results+=("reference release --dry-run:      $(($(max_rss ref_release_t100k) / 1024)) MiB, per file: \
$(per_file ref_release_t1k ref_release_t100k 99000) bytes")
    results+=("reference verify:                 $(($(max_rss ref_verify_t100k) / 1024)) MiB, per file: \
$(per_file ref_verify_t1k ref_verify_t100k 99000) bytes")
  fi
fi
if wants tree; then
  echo "== tree, $rounds rounds"
  for ((i = 1; i <= rounds; i++)); do
    find "$work/tree" -name '*.corvanezstd' -delete
    fresh_manifest
    warm tree
    run cvk_tree "${prepare[@]}" -t "$work/tree"
    find "$work/zstd_tree" -name '*.zst' -delete
    warm zstd_tree
    run zstd_tree zstd -3 -q -r --no-check "$work/zstd_tree"
    find "$work/xargs_tree" -name '*.zst' -delete
    warm xargs_tree
    run xargs_tree sh -c 'find "$1" -type f -print0 | xargs -0 -P"$2" -n "$3" zstd -3 -q --no-check' sh \
      "$work/xargs_tree" "$cores" "$batch"
    if [[ -n $reference ]]; then
      find "$work/tree" -name '*.corvanezstd' -delete
      fresh_manifest
      warm tree
      run ref_tree "${ref_prepare[@]}" -t "$work/tree"
    fi
  done
  # The payloads checked below are this build's.
  find "$work/tree" -name '*.corvanezstd' -delete
  fresh_manifest
  "${prepare[@]}" -t "$work/tree" >/dev/null
  # Every payload restores its file.
  find "$work/tree" -name '*.corvanezstd' -print0 >"$work/payloads"
  while IFS= read -r -d '' p; do
    zstd -d -q -c "$p" | cmp -s - "${p%.corvanezstd}" || { echo "payload $p does not restore its file" >&2; exit 1; }
  done <"$work/payloads"
  results+=("tree prepare / zstd -r:        $(ratios cvk_tree zstd_tree)  (target <= 0.59x)")
  results+=("tree prepare / xargs -P$cores zstd:  $(ratios cvk_tree xargs_tree)")
  [[ -n $reference ]] && results+=("tree reference / zstd -r:      $(ratios ref_tree zstd_tree)")
fi
if wants image; then
  # On every core of the machine, and held to two (as a CI machine may be), each beside zstd under the same mask.
  two_cores=(taskset -c 0,1)
  for mask in all two; do
    pin=()
    [[ $mask == two ]] && pin=("${two_cores[@]}")
    echo "== image on ${mask} cores, $rounds rounds"
    for ((i = 1; i <= rounds; i++)); do
      rm -f "$work/image.img.corvanezstd"
      fresh_manifest
      warm image.img
      run "cvk_image_$mask" "${pin[@]}" "${prepare[@]}" -t "$work/image.img"
      rm -f "$work/image.zst"
      warm image.img
      run "zstd_image_$mask" "${pin[@]}" zstd -3 --no-check -T0 -q "$work/image.img" -o "$work/image.zst"
    done
  done
  zstd -d -q -c "$work/image.img.corvanezstd" | cmp -s - "$work/image.img" ||
    { echo "the image payload does not restore the image" >&2; exit 1; }
  # The payload's bytes do not depend on the cores: the same SHA-256 on one, two and every core.
  image_hashes=()
  for cpus in 0 0,1 "0-$((cores - 1))"; do
    rm -f "$work/image.img.corvanezstd"
    fresh_manifest
    taskset -c "$cpus" "${prepare[@]}" -t "$work/image.img" >/dev/null
    image_hashes+=("$(sha256sum "$work/image.img.corvanezstd" | cut -c1-64)")
  done
  [[ ${image_hashes[0]} == "${image_hashes[1]}" && ${image_hashes[0]} == "${image_hashes[2]}" ]] ||
    { echo "the image payload differs between 1, 2 and $cores cores: ${image_hashes[*]}" >&2; exit 1; }
  results+=("image prepare / zstd -T0, $cores cores:  $(ratios cvk_image_all zstd_image_all)  (target <= 1.0x)")
  results+=("image peak RSS / zstd -T0, $cores cores: $(ratios cvk_image_all zstd_image_all 3)  (target <= 1.10x)")
  results+=("image prepare / zstd -T0, 2 cores:   $(ratios cvk_image_two zstd_image_two)  (target <= 1.0x)")
  results+=("image peak RSS / zstd -T0, 2 cores:  $(ratios cvk_image_two zstd_image_two 3)  (target <= 1.10x)")
  results+=("image payload SHA-256 on 1, 2 and $cores cores: ${image_hashes[0]} (the same)")
fi
if wants zip; then
  echo "== zip, $rounds rounds"
  for ((i = 1; i <= rounds; i++)); do
    rm -f "$work/zip_tree.zip"
    fresh_manifest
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
printf "%-52s %8s %8s %8s %9s\n" "" "min s" "median s" "cpu s" "peak MiB"
[[ -s $work/t.cvk_t100k ]] && row "cvk prepare, 100,000 files" cvk_t100k &&
  row "zstd -3 -q -r --no-check, 100,000 files" zstd_t100k && row "cvk prepare, 1,000 files" cvk_t1k &&
  row "zstd -3 -q -r --no-check, 1,000 files" zstd_t1k
[[ -s $work/t.ref_t100k ]] && row "reference prepare, 100,000 files" ref_t100k &&
  row "reference prepare, 1,000 files" ref_t1k
[[ -s $work/t.release_t100k ]] && row "cvk release --dry-run, 100,000 files" release_t100k &&
  row "cvk verify, 100,000 files" verify_t100k
[[ -s $work/t.ref_release_t100k ]] && row "reference release --dry-run, 100,000 files" ref_release_t100k &&
  row "reference verify, 100,000 files" ref_verify_t100k
[[ -s $work/t.cvk_tree ]] && row "cvk prepare, tree" cvk_tree && row "zstd -3 -q -r --no-check" zstd_tree &&
  row "find | xargs -P$cores -n $batch zstd -3 -q --no-check" xargs_tree
[[ -s $work/t.ref_tree ]] && row "reference prepare, tree" ref_tree
[[ -s $work/t.cvk_image_all ]] && row "cvk prepare, ${image_mib} MiB image, $cores cores" cvk_image_all &&
  row "zstd -3 --no-check -T0, $cores cores" zstd_image_all
[[ -s $work/t.cvk_image_two ]] && row "cvk prepare, ${image_mib} MiB image, 2 cores" cvk_image_two &&
  row "zstd -3 --no-check -T0, 2 cores" zstd_image_two
[[ -s $work/t.cvk_zip ]] && row "cvk prepare --zip-target, tree" cvk_zip && row "zip -0 -X -r -q" zip_tool
echo
printf "%s\n" "${results[@]}"
