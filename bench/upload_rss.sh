#!/usr/bin/env bash
# Peak resident memory of `cvk release` uploading one large payload (a sparse file, SIZE_GIB, default 2)
# to a loopback server that reads and discards request bodies. The upload is streamed, so the figure must
# not grow with the payload.
#
#   bench/upload_rss.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
size_gib=${SIZE_GIB:-2}
for tool in python3 /usr/bin/time truncate; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x $cvk ]] || { echo "cvk not found in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cvk-upload-bench-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A server that reads and discards every request (bench/upload_sink.py).
python3 "$here/upload_sink.py" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -1 "$work/port")

truncate -s "${size_gib}G" "$work/payload.bin"
hash=$(sha256sum "$work/payload.bin" | cut -c1-64)
cat >"$work/manifest.json" <<JSON
{
  "comment": null,
  "id": "",
  "ts": "1.0",
  "version": 1,
  "name": "default",
  "signature": "",
  "pre_install": null,
  "post_install": null,
  "post_reboot": null,
  "rootfs": null,
  "files": [
    {
      "name": "payload.bin",
      "install_location": "/opt/payload.bin",
      "download_location": "payload.bin",
      "hash": "$hash",
      "pre_install": null,
      "post_install": null,
      "file_type": null
    }
  ],
  "status": null,
  "path": null
}
JSON

cd "$work"
start=$(date +%s.%N)
CORVANE_BACKEND=http://127.0.0.1:$port TMPDIR=$work /usr/bin/time -f "%M" -o "$work/rss" \
  "$cvk" --token bench --signing-method remote release >/dev/null
end=$(date +%s.%N)
echo "payload: ${size_gib} GiB, peak RSS of cvk release: $(cat "$work/rss") KiB, wall time: $(echo "$end - $start" | bc) s"
