#!/usr/bin/env bash
# cvk-devserver under token guessing from 127.0.0.1: wrong bearer tokens sent for SECONDS (default 10) on one
# kept-alive connection, then on CONNECTIONS (default 50) at once. Prints, for each: how many guesses were
# answered (and how many 401 and 429) and the guesses per second; then how long the right token took right
# after, and how long a request without a token took while guesses were waiting.
#
#   bench/devserver_tokens.sh [build-dir]
#   REFERENCE=path/to/other/cvk-devserver bench/devserver_tokens.sh   # the same runs against another build too
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
server_bin=$build/cvk-devserver
seconds=${SECONDS_EACH:-10}
connections=${CONNECTIONS:-50}
python=/usr/bin/python3
[[ -x $server_bin ]] || { echo "cvk-devserver not found in $build" >&2; exit 1; }
[[ -x $python ]] || { echo "missing tool: $python" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cvk-tokens-bench-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/guess.py" <<'PY'
import http.client, sys, threading, time

port, token, seconds, connections = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
path = "/releases/latest_manifest"

def guesses(stop_at, counts, index):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    n = 0
    while time.monotonic() < stop_at:
        try:
            conn.request("GET", path, headers={"Authorization": f"Bearer guess-{index}-{n}"})
            reply = conn.getresponse()
            reply.read()
            counts[reply.status] = counts.get(reply.status, 0) + 1
        except OSError:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        n += 1

def report(label, counts, took):
    total = sum(counts.values())
    detail = ", ".join(f"{counts[s]} answered {s}" for s in sorted(counts))
    print(f"{label}: {total} guesses in {took:.1f} s ({total / took:.1f} a second; {detail})")

counts = {}
start = time.monotonic()
guesses(start + seconds, counts, 0)
report("one connection", counts, time.monotonic() - start)

counts = {}
start = time.monotonic()
threads = [threading.Thread(target=guesses, args=(start + seconds, counts, i)) for i in range(connections)]
for t in threads:
    t.start()
time.sleep(seconds / 2)
free = time.monotonic()
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
conn.request("GET", "/files/00000000000000000000000000000000/x.bin")
conn.getresponse().read()
free = time.monotonic() - free
for t in threads:
    t.join()
report(f"{connections} connections", counts, time.monotonic() - start)
print(f"a request without a token meanwhile: answered in {free * 1000:.1f} ms")

start = time.monotonic()
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
conn.request("GET", path, headers={"Authorization": f"Bearer {token}"})
reply = conn.getresponse()
reply.read()
print(f"the right token right after: {reply.status} in {(time.monotonic() - start) * 1000:.0f} ms")
PY

run() { # run LABEL BINARY
  local label=$1 bin=$2 data=$work/data-$RANDOM
  mkdir -m 700 "$data"
  CORVANE_DEVSERVER_TOKEN=bench-token-of-some-length "$bin" --port 0 --data-dir "$data" --quiet \
    >"$work/out" 2>"$work/err" &
  server_pid=$!
  local url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$work/out")
    [[ -n $url ]] && break
    sleep 0.1
  done
  [[ -n $url ]] || { cat "$work/err" >&2; echo "cvk-devserver did not start" >&2; exit 1; }
  echo "== $label"
  "$python" "$work/guess.py" "${url##*:}" bench-token-of-some-length "$seconds" "$connections"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

run "this build" "$server_bin"
if [[ -n ${REFERENCE:-} ]]; then run "reference" "$REFERENCE"; fi
