#!/usr/bin/env bash
# The demonstration: set-up, build, then run the example programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
for prog in examples/*.ovr; do
  [ -e "$prog" ] || continue
  echo "== $prog"
  build/host/ovr "$prog" --data examples/data --out out || true
done
