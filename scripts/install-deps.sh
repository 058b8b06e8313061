#!/usr/bin/env bash
# Installs the Debian packages kavrin needs to build and test; packages that
# are already present are left alone, so running it again changes nothing.
set -euo pipefail

packages=(
  g++ cmake make
  libarmadillo-dev
  libboost-log-dev libboost-filesystem-dev libboost-iostreams-dev libboost-math-dev libboost-dev
  libcli11-dev
  libopenblas-openmp-dev
  libgtest-dev googletest
)
if [ "${KAVRIN_WITH_BENCH:-0}" = 1 ]; then packages+=(libbenchmark-dev); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
