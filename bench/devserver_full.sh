#!/usr/bin/env bash
# cvk-devserver full of one client's connections: a crowd from 127.0.0.1 holds IDLE connections (default
# 1000) that send nothing and SLOW ones (default 200) that trickle a request head (over HTTPS a TLS
# ClientHello) a byte every 100 ms, each one the server closes opened again at once, so that the address is
# at the server's limit for one client (1,024) and keeps pushing past it. Meanwhile RELEASES (default 10) real
# `cvk prepare` and `cvk release` runs from the same address publish a tree of FILES (default 20) small files,
# over HTTP and over HTTPS (--tls-dev-ca). Prints, for each: how many releases succeeded, their median and
# slowest wall time, the same releases without the crowd, and what the crowd saw (connections open at the
# end, reopened, refused at connect). With PRIMED=1 the idle connections send one byte first and then nothing,
# so that the system hands them to the server at once (it holds back a connection on which nothing came).
#
#   bench/devserver_full.sh [build-dir]
#   REFERENCE=path/to/other/cvk-devserver bench/devserver_full.sh   # the same runs against another build too
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
server_bin=$build/cvk-devserver
cvk=$build/cvk
idle=${IDLE:-1000}
slow=${SLOW:-200}
releases=${RELEASES:-10}
files=${FILES:-20}
python=/usr/bin/python3
[[ -x $server_bin && -x $cvk ]] || { echo "cvk or cvk-devserver not found in $build" >&2; exit 1; }
[[ -x $python ]] || { echo "missing tool: $python" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cvk-full-bench-XXXXXX")
server_pid=
crowd_pid=
cleanup() {
  if [[ -n $crowd_pid ]]; then kill "$crowd_pid" 2>/dev/null || true; wait "$crowd_pid" 2>/dev/null || true; fi
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/crowd.py" <<'PY'
import resource, selectors, signal, socket, ssl, sys, time

url, idle, slow, report, primed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tls = url.startswith("https://")
host, port = url.split("://")[1].rsplit(":", 1)
port = int(port)

if tls:
    # The first bytes a TLS client sends, to be trickled in.
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls_object = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls_object.do_handshake()
    except ssl.SSLWantReadError:
        pass
    trickle = outgoing.read()
else:
    trickle = b"GET /releases/latest_manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 4000

sel = selectors.DefaultSelector()
state = {"open": 0, "reopened": 0, "refused": 0}
slow_conns = {}
stop = False

def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)

def connect(kind):
    s = socket.socket()
    try:
        s.connect((host, port))
    except OSError:
        state["refused"] += 1
        s.close()
        return
    if primed and kind == "idle":
        s.send(trickle[:1])
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, kind)
    state["open"] += 1
    if kind == "slow":
        slow_conns[s] = 0

for i in range(idle + slow):
    connect("idle" if i < idle else "slow")
last_trickle = time.monotonic()
while not stop:
    for key, _ in sel.select(timeout=0.02):
        s = key.fileobj
        try:
            if s.recv(65536):
                continue  # the server answered something; the connection stays until it closes
        except BlockingIOError:
            continue
        except OSError:
            pass
        sel.unregister(s)
        slow_conns.pop(s, None)
        s.close()
        state["open"] -= 1
        state["reopened"] += 1
        connect(key.data)
    if time.monotonic() - last_trickle >= 0.1:
        last_trickle = time.monotonic()
        for s in list(slow_conns):
            at = slow_conns[s]
            if at < len(trickle):
                try:
                    s.send(trickle[at:at + 1])
                    slow_conns[s] = at + 1
                except OSError:
                    pass
with open(report, "w") as f:
    f.write(f"{state['open']} {state['reopened']} {state['refused']}\n")
PY

cat >"$work/releases.py" <<'PY'
import os, statistics, subprocess, sys, time

cvk, count, files, tree = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
env = dict(os.environ)
times, failures = [], []
for round_ in range(count):
    for i in range(files):
        path = os.path.join(tree, "opt/app", f"file{i:03}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"round {round_} file {i}\n" * 50)
    prepare = subprocess.run([cvk, "--signing-method", "remote", "prepare", "-t", tree], env=env,
                             capture_output=True, text=True)
    start = time.monotonic()
    release = subprocess.run([cvk, "--signing-method", "remote", "--tags", "bench", "release"], env=env,
                             capture_output=True, text=True)
    took = time.monotonic() - start
    if prepare.returncode != 0 or release.returncode != 0:
        failures.append((prepare.stderr + release.stderr).strip().splitlines()[-1:])
        continue
    times.append(took)
ok = len(times)
summary = f"{ok} of {count} releases ok"
if times:
    summary += f"; median {statistics.median(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms"
if failures:
    summary += f"; first failure: {failures[0]}"
print(summary)
PY

run() { # run LABEL BINARY [server options...]
  local label=$1 bin=$2
  shift 2
  local data=$work/data-$RANDOM home=$work/home-$RANDOM
  mkdir -m 700 "$data" "$home"
  CORVANE_DEVSERVER_TOKEN=bench-token-of-some-length "$bin" --port 0 --data-dir "$data" --quiet "$@" \
    >"$work/out" 2>"$work/err" &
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
  export HOME=$home CORVANE_BACKEND=$url CORVANE_TOKEN=bench-token-of-some-length
  if [[ -n $ca ]]; then export CORVANE_CA_BUNDLE=$ca; else unset CORVANE_CA_BUNDLE; fi
  mkdir -p "$home/work"
  (cd "$home/work" && "$cvk" --signing-method remote keygen >/dev/null && "$cvk" --signing-method remote init \
    --persist /data >/dev/null)
  local quiet crowded report=$work/crowd-report
  quiet=$(cd "$home/work" && "$python" "$work/releases.py" "$cvk" "$releases" "$files" "$home/work/tree")
  "$python" "$work/crowd.py" "$url" "$idle" "$slow" "$report" "${PRIMED:-0}" &
  crowd_pid=$!
  sleep 3 # the crowd connects, and the server's 5-second head deadline starts cutting the slow ones
  crowded=$(cd "$home/work" && "$python" "$work/releases.py" "$cvk" "$releases" "$files" "$home/work/tree")
  kill "$crowd_pid"
  wait "$crowd_pid" 2>/dev/null || true
  crowd_pid=
  local open reopened refused
  read -r open reopened refused <"$report"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf '%-22s under the crowd: %s\n%-22s without it:       %s\n%-22s the crowd: %s of %s open at the end, %s reopened, %s refused at connect\n' \
    "$label" "$crowded" "" "$quiet" "" "$open" "$((idle + slow))" "$reopened" "$refused"
}

echo "== a crowd of $idle idle and $slow slow connections from 127.0.0.1; $releases releases of $files files each"
run "HTTP" "$server_bin"
run "HTTPS" "$server_bin" --tls-dev-ca "$work/tls"
if [[ -n ${REFERENCE:-} ]]; then
  run "HTTP (reference)" "$REFERENCE"
  run "HTTPS (reference)" "$REFERENCE" --tls-dev-ca "$work/tls-reference"
fi
