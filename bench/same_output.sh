#!/usr/bin/env bash
# Whether two builds of cvk prepare the same manifest and the same payloads from the same input: this build's
# and a reference build's (for example main's), on a copy of /usr/include (or TREE) in each mode (compressed,
# uncompressed, --zip-target), and on an image of IMAGE_MIB (default 64) made of the files of /usr, large enough
# for the compressor's worker threads.
#
#   bench/same_output.sh <reference cvk> [build-dir]
#
# Both sign through the same stand-in for the backend, whose signature is the SHA-256 of the text it was asked
# to sign: equal signatures mean equal canonical texts. The manifest starts with a fixed id and timestamp, which
# prepare keeps, so the manifests are compared whole, byte for byte; a payload's hash is in its manifest, so
# equal manifests mean equal payload bytes (each payload is also checked against the hash recorded for it).
set -euo pipefail
renice -n "${NICENESS:-10}" -p $$ >/dev/null

here=$(cd "$(dirname "$0")" && pwd)
reference=${1:?usage: bench/same_output.sh <reference cvk> [build-dir]}
build=${2:-$here/../build}
cvk=$build/cvk
for program in "$reference" "$cvk"; do
  [[ -x $program ]] || { echo "not a program: $program" >&2; exit 1; }
done
for tool in python3 sha256sum cmp unzip; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cvk-same-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/signer.py" <<'PY'
import hashlib, http.server, json
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        ok = self.path == "/tokens/ota_sign"
        reply = json.dumps({"signature": hashlib.sha256(body).hexdigest()}).encode() if ok else b"{}"
        self.send_response(200 if ok else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/signer.py" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
export CORVANE_BACKEND="http://127.0.0.1:$(cat "$work/port")" CORVANE_TOKEN=bench

if [[ -n ${TREE:-} ]]; then
  cp -a "$TREE" "$work/tree"
else
  # Links are followed in the copy: a link to a directory in a tree is an error for prepare.
  cp -rL /usr/include "$work/tree" 2>/dev/null || true
  find "$work/tree" ! -type f ! -type d -delete
fi
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sm "$work/tree" | cut -f1) MiB"
set +o pipefail
find /usr -xdev -type f -size +0 -readable -print0 2>/dev/null | sort -z |
  xargs -0 cat 2>/dev/null | head -c $((${IMAGE_MIB:-64} * 1024 * 1024)) >"$work/image.img"
set -o pipefail
echo "image: $(($(stat -c %s "$work/image.img") / 1024 / 1024)) MiB"

manifest='{"id": "01J0000000000000000000SAME", "ts": "1718000000.5", "version": 4, "name": "same", "signature": "",
 "files": []}'

# prepare <program> <name> <args...>: a fresh manifest prepared by <program> into $work/<name>.json.
prepare() {
  local program=$1 name=$2
  shift 2
  echo "$manifest" >"$work/manifest.json"
  "$program" --signing-method remote -m "$work/manifest.json" prepare "$@" >"$work/$name.out"
  mv "$work/manifest.json" "$work/$name.json"
}

# Every payload that the manifest names holds the bytes its hash records.
check_payloads() {
  python3 - "$1" <<'PY'
import hashlib, json, sys
m = json.load(open(sys.argv[1]))
entries = ([m["rootfs"]] if m["rootfs"] else []) + m["files"]
for e in entries:
    with open(e["download_location"], "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != e["hash"]:
            sys.exit("payload %s does not match its hash" % e["download_location"])
print(len(entries), "payloads match their hashes")
PY
}

status=0
for mode in compressed uncompressed zip image; do
  case $mode in
    compressed) args=(-t "$work/tree") ;;
    uncompressed) args=(-t "$work/tree" --disable-compression) ;;
    zip) args=(-t "$work/tree" --zip-target) ;;
    image) args=(-t "$work/image.img") ;;
  esac
  find "$work/tree" -name '*.corvanezstd' -delete
  rm -f "$work/tree.zip" "$work/image.img.corvanezstd"
  prepare "$reference" "reference-$mode" "${args[@]}"
  check_payloads "$work/reference-$mode.json" >/dev/null
  prepare "$cvk" "this-$mode" "${args[@]}"
  printf "%-13s %s, %s bytes: " "$mode" "$(check_payloads "$work/this-$mode.json")" \
    "$(stat -c %s "$work/this-$mode.json")"
  if cmp -s "$work/reference-$mode.json" "$work/this-$mode.json"; then
    echo "identical manifests (sha256 $(sha256sum <"$work/this-$mode.json" | cut -c1-16)...)"
  else
    echo "the manifests differ:"
    cmp "$work/reference-$mode.json" "$work/this-$mode.json" || true
    status=1
  fi
done
exit $status
