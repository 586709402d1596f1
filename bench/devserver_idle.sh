#!/usr/bin/env bash
# cvk-devserver with a crowd of idle clients: IDLE connections (default 1000) from 127.0.0.1 that send
# nothing are held open (each one the server closes is opened again at once) while TRIES (default 50)
# requests GET /releases/latest_manifest, each on a fresh connection, spaced so that the run outlasts the
# server's 5-second head deadline twice. Prints, over HTTP and over HTTPS (--tls-dev-ca): how many answers
# came within 100 ms, the median and slowest answer, the idle connections still open, and the server's
# peak resident memory and thread count.
#
#   bench/devserver_idle.sh [build-dir]
#   REFERENCE=path/to/other/cvk-devserver bench/devserver_idle.sh   # the same run against another build too
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
server_bin=$build/cvk-devserver
idle=${IDLE:-1000}
tries=${TRIES:-50}
python=/usr/bin/python3
[[ -x $server_bin ]] || { echo "cvk-devserver not found in $build" >&2; exit 1; }
[[ -x $python ]] || { echo "missing tool: $python" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cvk-idle-bench-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/crowd.py" <<'PY'
import http.client, resource, selectors, socket, ssl, statistics, sys, threading, time

url, token, ca, idle, tries = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tls = url.startswith("https://")
host, port = url.split("://")[1].rsplit(":", 1)
port = int(port)

sel = selectors.DefaultSelector()
state = {"open": 0, "reopened": 0, "refused": 0}
stop = threading.Event()

def connect():
    s = socket.socket()
    try:
        s.connect((host, port))
    except OSError:
        state["refused"] += 1
        s.close()
        return
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    state["open"] += 1

def hold():
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            sel.unregister(key.fileobj)
            key.fileobj.close()
            state["open"] -= 1
            state["reopened"] += 1
            connect()

for _ in range(idle):
    connect()
holder = threading.Thread(target=hold)
holder.start()
context = ssl.create_default_context(cafile=ca) if tls else None
times, statuses = [], []
spacing = 12.0 / tries
for _ in range(tries):
    start = time.monotonic()
    try:
        if tls:
            conn = http.client.HTTPSConnection(host, port, timeout=10, context=context)
        else:
            conn = http.client.HTTPConnection(host, port, timeout=10)
        conn.request("GET", "/releases/latest_manifest?tags=bench", headers={"Authorization": "Bearer " + token})
        reply = conn.getresponse()
        reply.read()
        statuses.append(reply.status)
        conn.close()
    except OSError as e:
        statuses.append(str(e))
    took = time.monotonic() - start
    times.append(took)
    time.sleep(max(0.0, spacing - took))
open_at_end = state["open"]
stop.set()
holder.join()
fast = sum(1 for t, s in zip(times, statuses) if s == 200 and t <= 0.1)
print(f"{fast} of {tries} answered 200 within 100 ms; median {statistics.median(times) * 1000:.1f} ms, "
      f"slowest {max(times) * 1000:.1f} ms; idle connections open at the end: {open_at_end} of {idle} "
      f"(reopened {state['reopened']}, refused {state['refused']})")
PY

# A release for the tag set "bench", so that the answer is a manifest.
manifest='{"comment":null,"id":"01BENCH","ts":"1700000000.5","version":1,"name":"bench","signature":"",'
manifest+='"pre_install":null,"post_install":null,"post_reboot":null,"rootfs":null,"files":[],"status":null,"path":null}'

run() { # run LABEL BINARY [server options...]
  local label=$1 bin=$2
  shift 2
  local data=$work/data-$RANDOM
  mkdir -m 700 "$data"
  CORVANE_DEVSERVER_TOKEN=bench "$bin" --port 0 --data-dir "$data" --quiet "$@" >"$work/out" 2>"$work/err" &
  server_pid=$!
  local url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$work/out")
    [[ -n $url ]] && break
    sleep 0.1
  done
  [[ -n $url ]] || { cat "$work/err" >&2; echo "cvk-devserver did not start" >&2; exit 1; }
  local ca=""
  [[ $url == https://* ]] && ca=$(sed -n 's/^development CA: \(.*\) (pass it to cvk in CORVANE_CA_BUNDLE)$/\1/p' "$work/out")
  curl -fsS ${ca:+--cacert "$ca"} -H "Authorization: Bearer bench" -F "release_manifest=$manifest;filename=m.json" \
    "$url/releases?tags=bench" >/dev/null
  local result
  result=$("$python" "$work/crowd.py" "$url" bench "${ca:-none}" "$idle" "$tries")
  local hwm threads
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf '%-22s %s\n%-22s peak RSS of the server: %s KiB, threads: %s\n' "$label" "$result" "" "$hwm" "$threads"
}

echo "== $idle idle connections from 127.0.0.1, $tries requests"
run "HTTP" "$server_bin"
run "HTTPS" "$server_bin" --tls-dev-ca "$work/tls"
if [[ -n ${REFERENCE:-} ]]; then
  run "HTTP (reference)" "$REFERENCE"
  run "HTTPS (reference)" "$REFERENCE" --tls-dev-ca "$work/tls-reference"
fi
