#!/usr/bin/env bash
# Incremental release benchmark: the second release of a tree with one file changed, with and without
# `release --incremental`, side by side over a wide-area link; and the memory of both for 100,000 files.
#
#   bench/incremental.sh [build-dir]
#
#   tree    a tree of 5,000 files (bench/make_tree.py: 50 folders of 100 files of about SIZE bytes, default 14,000)
#           released to cvk-devserver through bench/latency_proxy.py, which delays each direction by DELAY_MS
#           (default 50) and carries at most RATE_MB_S megabytes a second each way (default 20). After a first
#           release, each round changes one file, prepares and releases without --incremental (A), changes it
#           again, prepares and releases with --incremental (B), and again straight to the server, not through
#           the proxy (C: the local work alone, hashing and signing, on a link without delay).
#   image   the same for an image of IMAGE_MIB MiB (default 256, random bytes) beside 100 small files, one small
#           file changed.
#   memory  peak RSS of the release of a tree of 100,000 files (make_tree.py's defaults), without and with
#           --incremental, in alternation, against a current release of the same 100,000 files, to a loopback
#           backend in Python that throws payloads away (cvk-devserver would store the 100,000 payloads; the
#           manifests are about 35 MiB); and of `release --dry-run` and `release --incremental` of the same manifest against that
#           current release and against none (a tag the backend has no release for).
#
# It prints min and median of wall time, CPU time and peak RSS of each side, the per-round ratio B/A, and the
# round trips of the link that B takes beyond its local work, (B - C) / (2 x DELAY_MS). The proxy forwards a new
# connection at once (its own handshake is on loopback), so a connection costs no round trip of its own here;
# on a real link each new one costs one more. Signing is local (a minisign key made for the run), so signing
# sends nothing over the link.
#
# Environment: ROUNDS (default 3), ONLY (a subset of "tree image memory"), BENCH_DIR (parent of the scratch
# directory, default $TMPDIR or /tmp), NICENESS (default 10). Inputs are made in the scratch directory and removed
# at the end.
set -euo pipefail
renice -n "${NICENESS:-10}" -p $$ >/dev/null

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
devserver=$build/cvk-devserver
rounds=${ROUNDS:-3}
delay_ms=${DELAY_MS:-50}
rate=${RATE_MB_S:-20}
size=${SIZE:-14000}
image_mib=${IMAGE_MIB:-256}
only=${ONLY:-tree image memory}

[[ -x $cvk && -x $devserver ]] || { echo "cvk or cvk-devserver not found in $build; build them first" >&2; exit 1; }
for tool in python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_scratch incremental
report() { bench_report "$1" "$2" 44; }

# ratio <a> <b>: min and median of the per-round ratio a/b of wall time
ratio() { paste "$work/$1.wall" "$work/$2.wall" | awk '{ print $1 / $2 }' | stats; }

# project <name>: a fresh cvk-devserver behind its own proxy, and the directory $work/<name>; sets `direct` and
# `linked`, the server's own URL and the proxy's.
project() {
  local name=$1
  local port proxy
  port=$(free_port)
  proxy=$(start_server "$work/$name.proxy" python3 "$here/latency_proxy.py" "$port" "$delay_ms" "$rate")
  # Download URLs name the proxy, as they would name the backend across the link.
  start_server "$work/$name.server" "$devserver" --port "$port" --public-url "http://127.0.0.1:$proxy" \
    --data-dir "$work/$name.data" --token bench -q >/dev/null
  direct=http://127.0.0.1:$port
  linked=http://127.0.0.1:$proxy
  mkdir -p "$work/$name"
}

export HOME=$work/home CORVANE_TOKEN=bench CORVANE_KEY_PASS=bench TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR"
"$cvk" --password bench keygen >/dev/null
fresh_manifest() { echo '{"id": "", "ts": "1.2", "version": 1, "name": "bench", "signature": "", "files": []}' >manifest.json; }

# second_releases <name> <file to change>: the rounds of A, B and C in the project directory.
second_releases() {
  local name=$1 changed=$2
  local round
  for ((round = 1; round <= rounds; round++)); do
    echo "round $round A" >>"$changed"
    "$cvk" prepare -t tree >/dev/null
    CORVANE_BACKEND=$linked timed "$name-full" "$cvk" release
    echo "round $round B" >>"$changed"
    "$cvk" prepare -t tree >/dev/null
    CORVANE_BACKEND=$linked timed "$name-incremental" "$cvk" release --incremental
    grep -q '^Uploaded asset ' "$work/out.log" || { echo "$name: the incremental release uploaded nothing" >&2; exit 1; }
    [[ $(grep -c '^Uploaded asset ' "$work/out.log") == 1 ]] ||
      { echo "$name: the incremental release uploaded more than the changed file" >&2; exit 1; }
    echo "round $round C" >>"$changed"
    "$cvk" prepare -t tree >/dev/null
    CORVANE_BACKEND=$direct timed "$name-local" "$cvk" release --incremental
  done
  CORVANE_BACKEND=$linked "$cvk" verify --released >/dev/null || { echo "$name: verify --released failed" >&2; exit 1; }
}

# round_trips <name>: (B - C) / round trip, per round
round_trips() {
  paste "$work/$1-incremental.wall" "$work/$1-local.wall" |
    awk -v rtt="$delay_ms" '{ print ($1 - $2) / (2 * rtt / 1000) }' | stats
}

results=()
if [[ " $only " == *" tree "* ]]; then
  project tree
  cd "$work/tree"
  python3 "$here/make_tree.py" tree 50 100 "$size"
  fresh_manifest
  "$cvk" prepare -t tree >/dev/null
  CORVANE_BACKEND=$linked timed tree-first "$cvk" release
  echo "tree: $(find tree -type f | wc -l) files, $(du -sm tree | cut -f1) MiB; the payloads: \
$(du -sm "$work/tree.data/files" | cut -f1) MiB"
  second_releases tree tree/d0000/f000.txt
  report tree-first "tree: first release"
  report tree-full "tree: second release"
  report tree-incremental "tree: second release --incremental"
  report tree-local "tree: --incremental, no proxy"
  results+=("tree: --incremental / without, per round: $(ratio tree-incremental tree-full)  (target <= 0.05)")
  results+=("tree: round trips of --incremental beyond its local work: $(round_trips tree)  (target <= 10)")
fi
if [[ " $only " == *" image "* ]]; then
  project image
  cd "$work/image"
  python3 "$here/make_tree.py" tree 1 100 2000
  head -c "$((image_mib << 20))" /dev/urandom >tree/image.img
  fresh_manifest
  "$cvk" prepare -t tree >/dev/null
  CORVANE_BACKEND=$linked timed image-first "$cvk" release
  echo "image: a $image_mib MiB image beside 100 small files"
  second_releases image tree/d0000/f000.txt
  report image-first "image: first release"
  report image-full "image: second release"
  report image-incremental "image: second release --incremental"
  report image-local "image: --incremental, no proxy"
  results+=("image: --incremental / without, per round: $(ratio image-incremental image-full)")
  results+=("image: round trips of --incremental beyond its local work: $(round_trips image)")
fi
if [[ " $only " == *" memory "* ]]; then
  # This backend keeps the first release manifest it is sent as the current release for good (and serves it
  # compact, about 21 MiB for these 100,000 entries), answers 404 to a request for tags, takes later manifests
  # without keeping them, and throws payloads away.
  cat >"$work/backend.py" <<'PY'
import asyncio
import json
import re

current = None
uploads = 0


async def read_body(reader, headers):
    if headers.get("transfer-encoding", "").lower() != "chunked":
        return await reader.readexactly(int(headers.get("content-length", "0")))
    pieces = []
    while True:
        size = int((await reader.readline()).split(b";")[0], 16)
        if size == 0:
            break
        pieces.append(await reader.readexactly(size))
        await reader.readline()
    while (await reader.readline()) not in (b"\r\n", b"\n", b""):
        pass
    return b"".join(pieces)


def answer(method, path, headers, body):
    global current, uploads
    if method == "GET" and path.startswith("/releases/latest_manifest") and current is not None and "tags=" not in path:
        return 200, current
    if method == "POST" and path.startswith("/ota_files"):
        uploads += 1
        return 200, b'{"url":"http://127.0.0.1:1/files/%d"}' % uploads
    if method == "POST" and path.startswith("/releases"):
        boundary = re.search(r"boundary=(\S+)", headers["content-type"]).group(1).encode()
        for part in body.split(b"--" + boundary):
            head, _, data = part.partition(b"\r\n\r\n")
            if b'name="release_manifest"' in head and current is None:
                current = json.dumps(json.loads(data[:-2]), separators=(",", ":"), ensure_ascii=False).encode()
        return 200, b"{}"
    return 404, b"{}"


async def serve(reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            method, path, _ = line.decode().split(" ", 2)
            headers = {}
            while True:
                header = await reader.readline()
                if header in (b"\r\n", b"\n", b""):
                    break
                name, _, value = header.decode().partition(":")
                headers[name.strip().lower()] = value.strip()
            status, reply = answer(method, path, headers, await read_body(reader, headers))
            writer.write(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % (status, len(reply)) + reply)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
PY
  backend=http://127.0.0.1:$(start_server "$work/memory.backend" python3 "$work/backend.py")
  mkdir -p "$work/memory"
  cd "$work/memory"
  python3 "$here/make_tree.py" tree
  fresh_manifest
  "$cvk" prepare -t tree >/dev/null
  CORVANE_BACKEND=$backend "$cvk" release >/dev/null
  cp manifest.json manifest.released
  served=$(python3 -c 'import json, sys; print(len(json.dumps(json.load(open(sys.argv[1])), separators=(",", ":"),
ensure_ascii=False).encode()) >> 20)' manifest.released)
  echo "memory: $(find tree -type f | wc -l) files against a current release of the same files ($served MiB served)"
  for ((round = 1; round <= rounds; round++)); do
    cp manifest.released manifest.json
    "$cvk" prepare -t tree >/dev/null
    CORVANE_BACKEND=$backend CORVANE_TAGS=none timed memory-plan-none "$cvk" release --dry-run
    CORVANE_BACKEND=$backend timed memory-plan "$cvk" release --dry-run
    cp manifest.released manifest.json
    "$cvk" prepare -t tree >/dev/null
    CORVANE_BACKEND=$backend CORVANE_TAGS=none timed memory-incremental-none "$cvk" release --incremental
    for side in full incremental; do
      cp manifest.released manifest.json
      "$cvk" prepare -t tree >/dev/null
      if [[ $side == full ]]; then
        CORVANE_BACKEND=$backend timed memory-full "$cvk" release
      else
        CORVANE_BACKEND=$backend timed memory-incremental "$cvk" release --incremental
        [[ $(grep -c '^Reused asset ' "$work/out.log") == 100000 ]] ||
          { echo "memory: the incremental release did not reuse the 100,000 payloads" >&2; exit 1; }
      fi
    done
  done
  report memory-plan-none "100,000 files: --dry-run, no current release"
  report memory-plan "100,000 files: --dry-run"
  report memory-full "100,000 files: release"
  report memory-incremental "100,000 files: release --incremental"
  report memory-incremental-none "100,000 files: --incremental, no current release"
  results+=("100,000 files: peak RSS --incremental / without, per round: $(paste "$work/memory-incremental.rss" \
    "$work/memory-full.rss" | awk '{ print $1 / $2 }' | stats)  (target <= 1.2)")
  results+=("100,000 files: peak RSS against the current release / against none, per round: --dry-run $(paste \
    "$work/memory-plan.rss" "$work/memory-plan-none.rss" | awk '{ print $1 / $2 }' | stats), --incremental $(paste \
    "$work/memory-incremental.rss" "$work/memory-incremental-none.rss" | awk '{ print $1 / $2 }' | stats)")
fi

echo
echo "link: $delay_ms ms each way, $rate MB/s each way; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%s\n' "${results[@]}"
