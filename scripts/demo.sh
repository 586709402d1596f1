#!/usr/bin/env bash
# The whole road of one release, on this machine: sets up a fresh Debian 12 machine (scripts/setup.sh),
# builds cvk and cvk-devserver, starts cvk-devserver (a local development backend, not the Corvane service)
# over HTTPS with a development CA on a free loopback port, then runs `cvk init`, `cvk prepare` on
# examples/demo-device, `cvk release --dry-run` and `cvk release`, prints the released manifest as the
# server holds it, and checks the release as a device would with `cvk verify --released`. Works from any directory; everything it makes
# lives in a temporary directory that is removed at the end, so the repository stays clean.
#
# Environment:
#   CVK_DEMO_SKIP_BUILD=1   use the binaries already built in CVK_DEMO_BUILD_DIR (skips setup and build)
#   CVK_DEMO_BUILD_DIR=dir  build directory (default: build-demo/ in the repository, a directory of its own, so
#                           the demo's build never changes the test command's build/)
#   CVK_DEMO_KEEP=1         keep the temporary directory and print where it is
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CVK_DEMO_BUILD_DIR:-$repo/build-demo}"

if [ -z "${CVK_DEMO_SKIP_BUILD:-}" ]; then
  echo "== setting up and building"
  bash "$repo/scripts/setup.sh"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target cvk cvk-devserver >/dev/null
fi
cvk="$build/cvk"
devserver="$build/cvk-devserver"
for program in "$cvk" "$devserver"; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/cvk-demo.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "${CVK_DEMO_KEEP:-}" ]; then
    echo "demo: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting cvk-devserver (a local development backend, not the Corvane service)"
token="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
# Made here: the background job below opens its output only once it runs, and the loop may read it first.
: >"$work/server.out"
CORVANE_DEVSERVER_TOKEN="$token" "$devserver" --port 0 --data-dir "$work/server-data" --quiet \
  --tls-dev-ca "$work/server-data/tls" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^listening on //p' "$work/server.out")"
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; echo "demo: cvk-devserver did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "demo: cvk-devserver did not report its address" >&2; exit 1; }
ca="$(sed -n 's/^development CA: \(.*\) (pass it to cvk in CORVANE_CA_BUNDLE)$/\1/p' "$work/server.out")"
[ -n "$ca" ] || { echo "demo: cvk-devserver did not report its development CA" >&2; exit 1; }
echo "cvk-devserver listening on $url (its development CA: $ca)"

# cvk talks to the development server over HTTPS with its token, trusting the server's development CA in
# addition to its built-in roots; its home directory is the demo's own, and signing is done remotely by the
# server, so no key or password is needed.
export CORVANE_BACKEND="$url" CORVANE_TOKEN="$token" CORVANE_CA_BUNDLE="$ca" HOME="$work/home"
mkdir -p "$HOME" "$work/project"
cp -R "$repo/examples/demo-device" "$work/project/"
cd "$work/project"

run() {
  printf '\n$ cvk'
  printf ' %q' "$@"
  printf '\n'
  "$cvk" "$@"
}
run --signing-method remote init --persist /data --device-name demo-device
run --signing-method remote prepare -t demo-device --post-install /opt/demo-app/bin/post-install.sh
run --signing-method remote release --name "demo release" --dry-run
run --signing-method remote release --name "demo release"

echo
echo "== the released manifest, as cvk-devserver holds it (GET /releases/latest_manifest)"
curl -fsS --cacert "$ca" -H "Authorization: Bearer $token" "$url/releases/latest_manifest"
echo

echo
echo "== the release checked as a device will check it"
run --signing-method remote verify --released
