#!/usr/bin/env bash
# Asset preparation benchmark: compress+hash of one large image against the zstd tool, and the ZIP writer
# against the zip tool on a tree of small files, with wall time, CPU time and peak RSS of each side.
#
#   bench/run.sh [build-dir]
#
# Environment: IMAGE_MIB (default 3072), FILES (default 20000), REPEAT (default 3), BENCH_DIR (parent of the
# scratch directory, default $TMPDIR or /tmp). Inputs are built from files under /usr; everything is removed
# at the end. Page caches cannot be dropped here, so both sides read warm inputs: each round reads the input
# once before timing, and the sides alternate.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench_bin=$build/bench/cvk_bench
image_mib=${IMAGE_MIB:-3072}
files=${FILES:-20000}
repeat=${REPEAT:-3}

if [[ ! -x $bench_bin ]]; then
  echo "cvk_bench not found; build it first: ninja -C $build cvk_bench" >&2
  exit 1
fi
for tool in zstd zip unzip sha256sum tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cvk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== inputs in $work"
image=$work/image.img
# A compressible image: the files of /usr, concatenated in a fixed order, cut to size.
set +o pipefail
find /usr -xdev -type f -size +0 -readable -print0 2>/dev/null | sort -z |
  xargs -0 cat 2>/dev/null | head -c $((image_mib * 1024 * 1024)) >"$image"
set -o pipefail
image_bytes=$(stat -c %s "$image")
echo "image: $((image_bytes / 1024 / 1024)) MiB"

tree=$work/tree
mkdir -p "$tree"
set +o pipefail
find /usr/share /usr/include /usr/lib -xdev -type f -size -64k -readable 2>/dev/null | head -n "$files" |
  tar -cf - -T - 2>/dev/null | tar -xf - -C "$tree"
set -o pipefail
tree_files=$(find "$tree" -type f | wc -l)
echo "tree: $tree_files files, $(du -sm "$tree" | cut -f1) MiB"

# run <name> <command...>: time one run; appends "wall cpu rss_kib" to $work/<name>.
run() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >"$work/$name.stdout" 2>"$work/$name.stderr" || {
    echo "$name failed:" >&2
    cat "$work/$name.stderr" >&2
    exit 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$work/$name"
}

warm_image() { cat "$image" >/dev/null; }
warm_tree() { tar -cf - -C "$work" tree | cat >/dev/null; }

# summary <name>: best wall, median wall, best CPU, peak RSS in MiB over the runs.
summary() {
  sort -n "$work/$1" | awk '
    { wall[NR] = $1; if (NR == 1 || $2 < cpu) cpu = $2; if ($3 > rss) rss = $3 }
    END { printf "%8.2f %8.2f %8.2f %9.1f", wall[1], wall[int((NR + 1) / 2)], cpu, rss / 1024 }'
}
best() { sort -n "$work/$1" | awk 'NR == 1 { print $1 }'; }
best_cpu() { sort -k2 -n "$work/$1" | awk 'NR == 1 { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "== compress+hash, $repeat rounds"
for ((i = 1; i <= repeat; i++)); do
  warm_image
  run cvk_compress "$bench_bin" compress "$image"
  rm -f "$image.corvanezstd.keep"
  mv "$image.corvanezstd" "$image.corvanezstd.keep"
  warm_image
  run zstd_tool zstd -3 --no-check -q -f "$image" -o "$work/image.zst"
  warm_image
  run zstd_sha sh -c 'zstd -3 --no-check -q -f "$1" -o "$2" && sha256sum "$2"' sh "$image" "$work/image.zst"
done
# The payload is a valid frame of the image and the hash printed is that of the payload.
ours_hash=$(tail -n 1 "$work/cvk_compress.stdout")
[[ $ours_hash == "$(sha256sum <"$image.corvanezstd.keep" | cut -c1-64)" ]] || { echo "hash mismatch" >&2; exit 1; }
zstd -d -q -c "$image.corvanezstd.keep" | cmp -s - "$image" || { echo "payload does not restore the image" >&2; exit 1; }
ours_size=$(stat -c %s "$image.corvanezstd.keep")
tool_size=$(stat -c %s "$work/image.zst")
rm -f "$image.corvanezstd.keep" "$work/image.zst"

echo "== zip, $repeat rounds"
for ((i = 1; i <= repeat; i++)); do
  warm_tree
  rm -f "$work/tree.zip"
  run cvk_zip "$bench_bin" zip "$tree"
  mv "$work/tree.zip" "$work/ours.zip"
  warm_tree
  rm -f "$work/tool.zip"
  run zip_tool sh -c 'cd "$1" && zip -0 -X -r -q "$2" tree' sh "$work" "$work/tool.zip"
done
unzip -tq "$work/ours.zip" >/dev/null || { echo "unzip -t failed on the archive" >&2; exit 1; }
ours_zip=$(stat -c %s "$work/ours.zip")
tool_zip=$(stat -c %s "$work/tool.zip")

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf "%-44s %8s %8s %8s %9s\n" "" "best s" "median s" "cpu s" "peak MiB"
printf "%-44s %s\n" "cvk compress_payload (zstd + SHA-256)" "$(summary cvk_compress)"
printf "%-44s %s\n" "zstd -3 --no-check" "$(summary zstd_tool)"
printf "%-44s %s\n" "zstd -3 --no-check && sha256sum" "$(summary zstd_sha)"
printf "%-44s %s\n" "cvk write_zip_archive (with the walk)" "$(summary cvk_zip)"
printf "%-44s %s\n" "zip -0 -X -r -q" "$(summary zip_tool)"
echo
echo "payload: $ours_size bytes (zstd tool: $tool_size); archive: $ours_zip bytes (zip tool: $tool_zip)"
echo "compress+hash / zstd alone:  wall $(ratio "$(best cvk_compress)" "$(best zstd_tool)")x," \
  "cpu $(ratio "$(best_cpu cvk_compress)" "$(best_cpu zstd_tool)")x  (target <= 1.0x)"
echo "zip writer / zip tool:       wall $(ratio "$(best cvk_zip)" "$(best zip_tool)")x," \
  "cpu $(ratio "$(best_cpu cvk_zip)" "$(best_cpu zip_tool)")x  (target <= 0.5x)"
echo "peak memory target: < 32 MiB for each cvk side"
