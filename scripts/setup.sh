#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages).
set -euo pipefail
pkgs=(build-essential cmake ninja-build ccache libopenblas-dev liblapack-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev librandom123-dev clang libclang-rt-14-dev
      libsuitesparse-dev liblbfgsb-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
