#!/usr/bin/env bash
# The whole test suite: set-up, the normal build with every test, then the
# sanitizer build (address + undefined) with every quick test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
jobs=$(nproc)
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest -j "$jobs" --output-on-failure)
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DOVR_SANITIZE=ON -DOVR_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest -j "$jobs" -L quick --output-on-failure)
echo "all tests passed"
