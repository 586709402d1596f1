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

# The latest manifest is answered 404 (no release yet, so no backup); every other request 200 with a body
# that serves as a payload reply and a signature reply.
cat >"$work/server.py" <<'PY'
import json, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = c.recv(65536)
        if not d:
            break
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    total = len(rest)
    lower = head.lower()
    if b"transfer-encoding: chunked" in lower:
        tail = rest[-16:]
        while not (tail.endswith(b"\r\n0\r\n\r\n") or rest == b"0\r\n\r\n"):
            d = c.recv(1 << 20)
            if not d:
                break
            total += len(d)
            tail = (tail + d)[-16:]
    elif b"content-length:" in lower:
        length = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
        while total < length:
            d = c.recv(1 << 20)
            if not d:
                break
            total += len(d)
    if head.startswith(b"GET /releases/latest_manifest"):
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()
        continue
    body = json.dumps({"url": "https://cdn.example/payload", "signature": "bench", "received": total}).encode()
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    c.close()
PY
python3 "$work/server.py" >"$work/port" &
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
