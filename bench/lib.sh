# Pieces the benchmark scripts share; sourced after `set -euo pipefail`, with `here` set to this directory.

# bench_scratch NAME: make the scratch directory $work (below BENCH_DIR, else TMPDIR, else /tmp), removed at exit
# together with every server that start_server started.
bench_scratch() {
  work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cvk-$1-bench-XXXXXX")
  trap bench_cleanup EXIT
}

# The servers' process ids are kept one a line in $work/pids: start_server runs in a command substitution, whose
# variables are lost.
bench_cleanup() {
  if [[ -f $work/pids ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$work/pids"
  fi
  rm -rf "$work"
}

# start_server OUT COMMAND...: start a server that prints its port at the end of its first line; the port goes to
# standard output.
start_server() {
  local out=$1
  shift
  "$@" >"$out" 2>/dev/null &
  echo $! >>"$work/pids"
  for _ in $(seq 100); do
    grep -qE '[0-9]+$' "$out" 2>/dev/null && break
    sleep 0.1
  done
  grep -oE '[0-9]+$' "$out" | tail -1
}

# A loopback port that nobody listened on a moment ago.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# min and median of the numbers on standard input
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "min %s  median %s", v[1], v[int((NR + 1) / 2)] }'; }

# timed NAME COMMAND...: run the command under /usr/bin/time (its output in $work/out.log and $work/err.log);
# append wall seconds to $work/NAME.wall, CPU seconds (user and system) to NAME.cpu and peak KiB to NAME.rss. On a
# shared machine the CPU time is the steadier figure of work that does not wait on a link.
timed() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >"$work/out.log" 2>"$work/err.log" ||
    { echo "failed: $*" >&2; tail -40 "$work/err.log" >&2; exit 1; }
  read -r wall user system rss <"$work/time.out"
  echo "$wall" >>"$work/$name.wall"
  echo "$user $system" | awk '{ print $1 + $2 }' >>"$work/$name.cpu"
  echo "$rss" >>"$work/$name.rss"
}

# bench_report NAME LABEL [WIDTH]: one line of the wall, CPU and peak figures of NAME.
bench_report() {
  local name=$1 label=$2 width=${3:-44}
  printf "%-${width}s wall s: %s   cpu s: %s   peak KiB: %s\n" "$label" "$(stats <"$work/$name.wall")" \
    "$(stats <"$work/$name.cpu")" "$(stats <"$work/$name.rss")"
}
