#!/usr/bin/env bash
# The whole test suite: set-up, the normal build with every test, the
# sanitizer build (address + undefined + leaks) with every quick test, then
# each fuzz target from a fixed seed. Prints the time of each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache_env.sh
jobs=$(nproc)
phases=()
phase() {  # phase NAME COMMAND...: runs the command and records its time
  local name=$1; shift
  local t0=$SECONDS
  echo "== $name"
  "$@"
  phases+=("$(printf '%-34s %5d s' "$name" $((SECONDS - t0)))")
}
report() {
  local rc=$?
  echo "== phase times ($jobs cores; cache $CCACHE_DIR)"
  local p
  for p in "${phases[@]}"; do echo "  $p"; done
  printf '  %-34s %5d s\n' "total" "$SECONDS"
  ccache -s 2>/dev/null | grep -E "Hits|Misses" | sed 's/^/  ccache /' || true
  return $rc
}
trap report EXIT
# OVR_PRUNE_OBJECTS=1 (set by the CI script): once a build's tests have
# passed, its object files are deleted, so the three builds never hold the
# disk at once. The compiler cache keeps them; a rebuild takes seconds.
prune_objects() {
  [ "${OVR_PRUNE_OBJECTS:-0}" = 1 ] || return 0
  find "$1" -name '*.o' -delete
  echo "== object files of $1 deleted; $(df -h . | awk 'NR==2 {print $4}') free"
}
ccache -z >/dev/null 2>&1 || true
echo "== $(df -h . | awk 'NR==2 {print $4}') free on the disk of the checkout"
phase "set-up" scripts/setup.sh
phase "source rules" scripts/check_rules.sh
phase "normal build" scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "normal tests (all)" bash -c "cd build && ctest -j $jobs --output-on-failure"
prune_objects build
# The sanitizer build keeps line tables only, compressed: its reports still
# name file and line, and its few hundred test executables take a third of
# the disk that full debugging information would.
phase "sanitizer build" scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DOVR_SANITIZE=ON -DOVR_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gz"
phase "sanitizer tests (quick)" bash -c "cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $jobs -L quick --output-on-failure"
prune_objects build-asan
phase "fuzzing" scripts/fuzz.sh --ci
echo "all tests passed"
