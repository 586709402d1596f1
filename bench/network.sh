#!/usr/bin/env bash
# Network benchmark: `cvk release` and `cvk verify --released` side by side at --transfers 1 and the default, over
# a wide-area link, and one large upload against `curl -F`.
#
#   bench/network.sh [build-dir]
#
#   latency  a tree of FILES files (default 500, taken from /usr/include) released and verified through
#            bench/latency_proxy.py (DELAY_MS each way, default 25: a 50 ms round trip) to cvk-devserver, at
#            --transfers 1 and at the default, in alternation
#   large    one payload of LARGE_MIB MiB (default 1024) released to a loopback server that reads and discards
#            request bodies (bench/upload_sink.py), against `curl -F file=@payload` to the same server (without
#            its one-second wait for a 100-continue that the sink never sends, as cvk sends no Expect), in
#            alternation
#
# Each measurement runs ROUNDS times (default 3); the script prints min and median of wall time, CPU time and
# peak RSS (/usr/bin/time). For `large` it adds the checks before the upload alone (`release --dry-run`: the
# payload hashed against the manifest), the ratio cvk/curl of the whole process and that of the upload alone as
# the server sees it, and the time SHA-256 alone takes for as many bytes: cvk hashes the bytes it sends, so no
# upload of it can take less. BASELINE=<another cvk binary> adds its release and verify --released of the tree and its
# release of the large payload (the cvk of another commit, to compare). ONLY picks a subset of "latency large".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
devserver=$build/cvk-devserver
rounds=${ROUNDS:-3}
files=${FILES:-500}
delay_ms=${DELAY_MS:-25}
large_mib=${LARGE_MIB:-1024}
only=${ONLY:-latency large}

[[ -x $cvk && -x $devserver ]] || { echo "cvk or cvk-devserver not found in $build; build them first" >&2; exit 1; }
for tool in python3 /usr/bin/time curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_scratch network
report() { bench_report "$1" "$2" 34; }

latency() {
  local port proxy
  # The proxy comes first, so that the server can name it in its download URLs: payloads are downloaded over
  # the same slow link.
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  proxy=$(start_server "$work/proxy.out" python3 "$here/latency_proxy.py" "$port" "$delay_ms")
  start_server "$work/devserver.out" "$devserver" --port "$port" --public-url "http://127.0.0.1:$proxy" \
    --data-dir "$work/data" --token bench -q >/dev/null
  export CORVANE_BACKEND=http://127.0.0.1:$proxy CORVANE_TOKEN=bench

  mkdir -p "$work/release/tree"
  (cd /usr/include && find . -type f | sort >"$work/all-files")
  local chosen
  mapfile -t chosen < <(head -n "$files" "$work/all-files")
  (cd /usr/include && cp --parents "${chosen[@]}" "$work/release/tree/")
  cd "$work/release"
  "$cvk" --signing-method remote keygen >/dev/null
  "$cvk" --signing-method remote init --persist /data >/dev/null
  local count
  count=$(find tree -type f | wc -l)
  # One round trip as the proxy gives it, for scale.
  local trip
  trip=$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer bench" \
    "$CORVANE_BACKEND/tokens/ota_signing_pubkey")

  for _ in $(seq "$rounds"); do
    for transfers in 1 8; do
      "$cvk" --signing-method remote prepare -t tree >/dev/null
      timed "release-$transfers" "$cvk" --signing-method remote release --transfers "$transfers"
      timed "verify-$transfers" "$cvk" --signing-method remote verify --released --transfers "$transfers"
    done
    if [[ -n ${BASELINE:-} ]]; then
      "$BASELINE" --signing-method remote prepare -t tree >/dev/null
      timed baseline-release "$BASELINE" --signing-method remote release
      timed baseline-verify "$BASELINE" --signing-method remote verify --released
    fi
  done
  cd "$work"
  echo "latency: $count payloads through a proxy delaying each way by $delay_ms ms (one request: ${trip} s)"
  report release-1 "release --transfers 1"
  report release-8 "release (default, 8)"
  report verify-1 "verify --released --transfers 1"
  report verify-8 "verify --released (default, 8)"
  if [[ -n ${BASELINE:-} ]]; then
    report baseline-release "release of $BASELINE"
    report baseline-verify "verify --released of $BASELINE"
  fi
}

large() {
  local port
  port=$(start_server "$work/sink.out" python3 "$here/upload_sink.py" "$work/sink.log")
  mkdir -p "$work/large"
  cd "$work/large"
  head -c "$((large_mib << 20))" /dev/urandom >payload.bin
  local hash
  hash=$(sha256sum payload.bin | cut -c1-64)
  cat >manifest.orig <<JSON
{"comment":null,"id":"","ts":"1.0","version":1,"name":"default","signature":"","pre_install":null,
 "post_install":null,"post_reboot":null,"rootfs":null,"files":[{"name":"payload.bin",
 "install_location":"/opt/payload.bin","download_location":"payload.bin","hash":"$hash","pre_install":null,
 "post_install":null,"file_type":null}],"status":null,"path":null}
JSON
  # The upload alone, as the server sees it: the last POST /ota_files in its log.
  upload_seconds() { grep ' /ota_files ' "$work/sink.log" | tail -1 | cut -d' ' -f3 >>"$work/$1.upload"; }
  for _ in $(seq "$rounds"); do
    cp manifest.orig manifest.json
    # The checks before the first upload alone (the payload hashed against the manifest), as a dry run makes them.
    CORVANE_BACKEND=http://127.0.0.1:$port timed cvk-checks "$cvk" --token bench --signing-method remote release \
      --dry-run
    CORVANE_BACKEND=http://127.0.0.1:$port timed cvk-large "$cvk" --token bench --signing-method remote release
    upload_seconds cvk-large
    timed curl-large curl -sS -o /dev/null -H "Expect:" -F file=@payload.bin "http://127.0.0.1:$port/ota_files"
    upload_seconds curl-large
    # The floor of an upload whose bytes are hashed as they are sent: SHA-256 of as many bytes from memory, on one
    # core (OpenSSL's, through Python's hashlib).
    python3 -c 'import hashlib, sys, time
b = bytes(1 << 20); h = hashlib.sha256(); t = time.perf_counter()
for _ in range(int(sys.argv[1])): h.update(b)
print("%.3f" % (time.perf_counter() - t))' "$large_mib" >>"$work/sha-large.upload"
    if [[ -n ${BASELINE:-} ]]; then
      cp manifest.orig manifest.json
      CORVANE_BACKEND=http://127.0.0.1:$port timed baseline-large "$BASELINE" --token bench --signing-method remote \
        release
    fi
  done
  cd "$work"
  echo "large: one payload of $large_mib MiB to a loopback server that discards it"
  report cvk-large "cvk release"
  report cvk-checks "cvk release --dry-run (checks)"
  report curl-large "curl -F"
  [[ -n ${BASELINE:-} ]] && report baseline-large "release of $BASELINE"
  paste "$work/cvk-large.wall" "$work/curl-large.wall" | awk '{ print $1 / $2 }' >"$work/ratio"
  echo "cvk/curl whole process wall, per round: $(stats <"$work/ratio")"
  echo "upload as the server sees it, cvk s: $(stats <"$work/cvk-large.upload")   curl -F s: $(stats <"$work/curl-large.upload")"
  paste "$work/cvk-large.upload" "$work/curl-large.upload" | awk '{ print $1 / $2 }' >"$work/upload-ratio"
  echo "cvk/curl upload, per round: $(stats <"$work/upload-ratio")"
  echo "SHA-256 of $large_mib MiB alone, s: $(stats <"$work/sha-large.upload")"
  paste "$work/cvk-large.upload" "$work/sha-large.upload" | awk '{ print $1 / $2 }' >"$work/floor-ratio"
  echo "cvk upload / SHA-256 alone, per round: $(stats <"$work/floor-ratio")"
}

for part in $only; do
  case $part in
  latency) latency ;;
  large) large ;;
  *) echo "unknown part: $part" >&2; exit 1 ;;
  esac
done
