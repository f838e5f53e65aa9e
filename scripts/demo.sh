#!/usr/bin/env bash
# The demonstration: set-up, build, then run the example programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/ccache_env.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
for prog in examples/*.ovr; do
  [ -e "$prog" ] || continue
  echo "== $prog"
  build/host/ovr "$prog" --data examples/data --out out || true
done
