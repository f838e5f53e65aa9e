#!/usr/bin/env bash
# The whole test suite: set-up, the normal build with every test, the
# sanitizer build (address + undefined) with every quick test, then 60 s of
# each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check_rules.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
jobs=$(nproc)
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest -j "$jobs" --output-on-failure)
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DOVR_SANITIZE=ON -DOVR_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" -L quick --output-on-failure)
scripts/fuzz.sh 60
echo "all tests passed"
