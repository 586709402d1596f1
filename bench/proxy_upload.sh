#!/usr/bin/env bash
# Upload benchmark through a real CONNECT proxy: `cvk release` of one large payload over TLS, directly and through
# tinyproxy, to an nginx server that offers HTTP/2 and to one that offers only HTTP/1.1, side by side with `curl -F`
# on the same four paths.
#
#   bench/proxy_upload.sh [build-dir]
#
# nginx (TLS, a CA made for the run) passes each request body on unbuffered to bench/upload_sink.py, which reads it
# and throws it away; tinyproxy (Debian's, a CONNECT proxy) listens on 127.0.0.1 as well. Every path is loopback, so
# what differs is the HTTP version and the proxy in between. Each round runs every path once, in the same order, and
# the whole set ROUNDS times (default 3; HTTP/2 through the proxy by curl and by BASELINE, which take minutes where
# libcurl uploads that way, in the first round only); the script prints min and median of the whole process's wall and CPU time
# (/usr/bin/time), the upload as the sink sees it (first byte to last byte of the body) and its MB/s, the protocol
# nginx logged for the upload, and the ratio proxy/direct per round. curl runs with --http2 where the server offers
# HTTP/2 and --http1.1 where it does not (and without the one-second wait for a 100-continue, as cvk sends no
# Expect).
#
# On loopback the proxy's own copying is what a proxied upload pays (tinyproxy relays a few hundred MB/s less than
# loopback carries, for curl as for cvk). The "wan" paths put bench/latency_proxy.py between the client side and the
# HTTP/1.1 server, as a wide-area link (WAN_DELAY_MS each way, default 10, and WAN_RATE_MB_S, default 50), both
# straight and through tinyproxy: there the link is what limits both, as on a real network. WAN_RATE_MB_S=0 leaves
# these paths out.
#
# Environment: LARGE_MIB (default 200), ROUNDS (default 3), BASELINE (another cvk binary, for example main's, run on
# the same paths), BENCH_DIR (parent of the scratch directory, default $TMPDIR or /tmp). Needs nginx and tinyproxy
# (scripts/setup.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cvk=$build/cvk
rounds=${ROUNDS:-3}
large_mib=${LARGE_MIB:-200}
baseline=${BASELINE:-}

[[ -x $cvk ]] || { echo "cvk not found in $build; build it first" >&2; exit 1; }
[[ -z $baseline || -x $baseline ]] || { echo "BASELINE is not a program: $baseline" >&2; exit 1; }
for tool in nginx tinyproxy openssl python3 /usr/bin/time curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cvk-proxy-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/lib.sh" # free_port
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

cd "$work"
# A CA of this run's own and a certificate for 127.0.0.1, which cvk trusts through CORVANE_CA_BUNDLE.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=cvk-bench-CA 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null

python3 "$here/upload_sink.py" "$work/sink.log" >sink.out 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -qE '^[0-9]+$' sink.out 2>/dev/null && break; sleep 0.1; done
sink=$(head -1 sink.out)
h2=$(free_port)
h1=$(free_port)
proxy=$(free_port)

mkdir -p nginx-temp
cat >nginx.conf <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 256; }
http {
  log_format upload '\$server_port \$server_protocol \$request_method \$uri \$status';
  access_log $work/access.log upload;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  client_max_body_size 0;
  proxy_request_buffering off;
  proxy_http_version 1.1;
  ssl_certificate $work/server.pem;
  ssl_certificate_key $work/server.key;
  server { listen 127.0.0.1:$h2 ssl http2; location / { proxy_pass http://127.0.0.1:$sink; } }
  server { listen 127.0.0.1:$h1 ssl; location / { proxy_pass http://127.0.0.1:$sink; } }
}
CONF
nginx -c "$work/nginx.conf" 2>>nginx.err &
pids+=($!)
wan_rate=${WAN_RATE_MB_S:-50}
wan=
if [[ $wan_rate != 0 ]]; then
  python3 "$here/latency_proxy.py" "$h1" "${WAN_DELAY_MS:-10}" "$wan_rate" >wan.out 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -qE '^[0-9]+$' wan.out 2>/dev/null && break; sleep 0.1; done
  wan=$(head -1 wan.out)
fi
cat >tinyproxy.conf <<CONF
Port $proxy
Listen 127.0.0.1
Timeout 600
MaxClients 64
ConnectPort $h2
ConnectPort $h1
${wan:+ConnectPort $wan}
LogLevel Critical
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >tinyproxy.log 2>&1 &
pids+=($!)
wait_for_port "$h2"
wait_for_port "$h1"
wait_for_port "$proxy"

head -c "$((large_mib << 20))" /dev/urandom >payload.bin
hash=$(sha256sum payload.bin | cut -c1-64)
cat >manifest.orig <<JSON
{"comment":null,"id":"","ts":"1.0","version":1,"name":"default","signature":"","pre_install":null,
 "post_install":null,"post_reboot":null,"rootfs":null,"files":[{"name":"payload.bin",
 "install_location":"/opt/payload.bin","download_location":"payload.bin","hash":"$hash","pre_install":null,
 "post_install":null,"file_type":null}],"status":null,"path":null}
JSON

# The variables of every run: only the proxy differs between the paths.
run_env=(env -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u NO_PROXY
  -u no_proxy CORVANE_CA_BUNDLE="$work/ca.pem" CORVANE_TOKEN=bench)

# Run "$@" under /usr/bin/time for the measurement $1; the upload as the sink saw it and the protocol nginx logged
# go beside the wall and CPU seconds.
timed() {
  local name=$1
  shift
  : >sink.log
  : >access.log
  /usr/bin/time -f "%e %U %S" -o time.out "$@" >out.log 2>err.log ||
    { echo "failed: $name" >&2; cat err.log >&2; exit 1; }
  read -r wall user system <time.out
  echo "$wall" >>"$name.wall"
  echo "$user $system" | awk '{ print $1 + $2 }' >>"$name.cpu"
  grep ' /ota_files ' sink.log | tail -1 | cut -d' ' -f3 >>"$name.upload"
  grep ' /ota_files ' access.log | tail -1 | cut -d' ' -f2 >"$name.protocol"
}

stats() { sort -g | awk '{ v[NR] = $1 } END { printf "min %6.2f  median %6.2f", v[1], v[int((NR + 1) / 2)] }'; }
rate() { sort -g | awk -v mib="$large_mib" '{ v[NR] = $1 } END { printf "%7.1f", mib * 1.048576 / v[int((NR + 1) / 2)] }'; }

# The command line of a release by cvk $1 to port $2 (through the proxy at port $3 when given), in `command`.
cvk_release() {
  command=("${run_env[@]}" CORVANE_BACKEND="https://127.0.0.1:$2")
  [[ -n $3 ]] && command+=(HTTPS_PROXY="http://127.0.0.1:$3")
  command+=("$1" --signing-method remote release)
}
# The command line of curl's upload to port $1 (through the proxy at port $2 when given) with the HTTP version
# option $3, in `command`.
curl_upload() {
  command=("${run_env[@]}" curl -sS -o /dev/null --cacert ca.pem "$3")
  [[ -n $2 ]] && command+=(-x "http://127.0.0.1:$2")
  command+=(-H "Expect:" -F file=@payload.bin "https://127.0.0.1:$1/ota_files")
}

programs=(cvk)
[[ -n $baseline ]] && programs+=(baseline)
paths=("h2 direct:$h2:" "h2 proxy:$h2:$proxy" "h1 direct:$h1:" "h1 proxy:$h1:$proxy")
[[ -n $wan ]] && paths+=("wan direct:$wan:" "wan proxy:$wan:$proxy")
key() { echo "$1-${2// /-}"; }

for round in $(seq "$rounds"); do
  for path in "${paths[@]}"; do
    IFS=: read -r label port via <<<"$path"
    # HTTP/2 through the proxy takes minutes where libcurl uploads that way (curl's, and a BASELINE that does):
    # those two run in the first round only.
    slow_after_first=false
    [[ $label == "h2 proxy" && $round -gt 1 ]] && slow_after_first=true
    cvk_release "$cvk" "$port" "$via"
    cp manifest.orig manifest.json
    timed "$(key cvk "$label")" "${command[@]}"
    if [[ -n $baseline ]] && ! $slow_after_first; then
      cvk_release "$baseline" "$port" "$via"
      cp manifest.orig manifest.json
      timed "$(key baseline "$label")" "${command[@]}"
    fi
    version=--http1.1
    [[ $label == h2* ]] && version=--http2
    curl_upload "$port" "$via" "$version"
    $slow_after_first || timed "$(key curl "$label")" "${command[@]}"
  done
done

echo "one payload of $large_mib MiB over TLS to nginx (unbuffered, to a sink); ROUNDS=$rounds; server offers h2 or h1 only"
[[ -n $wan ]] && echo "wan: to the h1 server over a link of ${WAN_DELAY_MS:-10} ms each way and $wan_rate MB/s"
printf '%-26s %-9s %-30s %-30s %-30s %s\n' "" "protocol" "wall s" "cpu s" "upload s (sink)" "MB/s"
for program in "${programs[@]}" curl; do
  for path in "${paths[@]}"; do
    IFS=: read -r label _ _ <<<"$path"
    name=$(key "$program" "$label")
    printf '%-26s %-9s %-30s %-30s %-30s %s\n' "$program $label" "$(cat "$name.protocol")" "$(stats <"$name.wall")" \
      "$(stats <"$name.cpu")" "$(stats <"$name.upload")" "$(rate <"$name.upload")"
  done
done
echo "proxy / direct, per round (whole process wall; upload as the sink sees it):"
for program in "${programs[@]}" curl; do
  versions=(h2 h1)
  [[ -n $wan ]] && versions+=(wan)
  for version in "${versions[@]}"; do
    direct=$(key "$program" "$version direct")
    proxied=$(key "$program" "$version proxy")
    # Rounds without a run through the proxy have no ratio.
    paste "$proxied.wall" "$direct.wall" | awk 'NF == 2 { print $1 / $2 }' >ratio.wall
    paste "$proxied.upload" "$direct.upload" | awk 'NF == 2 { print $1 / $2 }' >ratio.upload
    printf '%-26s wall: %s   upload: %s\n' "$program $version" "$(stats <ratio.wall)" "$(stats <ratio.upload)"
  done
done
