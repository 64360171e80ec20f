#!/usr/bin/env bash
# Installs what building and testing korvo needs on Debian (run as root), then
# builds the Windows versions of the third-party libraries into their cache.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libzstd-dev liblz4-dev libxxhash-dev libpopt-dev
  libgtest-dev googletest python3-pytest python3-pytest-rerunfailures
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev
  openssh-server openssh-client
  python3-docutils man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/build-win-deps.sh
