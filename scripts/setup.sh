#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libzstd-dev libdeflate-dev libsodium-dev libcurl4-openssl-dev libssl-dev
  libcli11-dev libgtest-dev libgmock-dev libcpp-httplib-dev libmicrohttpd-dev libgnutls28-dev zlib1g-dev
  ca-certificates openssl zstd unzip zip minisign curl
  clang clang-format libclang-rt-14-dev lintian bash zsh fish
  xxd bsdextrautils procps time util-linux python3 bc jq softhsm2 opensc
  chromium chromium-driver python3-selenium
  nginx tinyproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
