#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every libFuzzer target (folders named fuzz/ with a
# standalone CMakeLists.txt) with clang and runs each for SECONDS (default 60)
# on a scratch copy of its corpus, with a fresh random seed: the exploring mode.
# fuzz.sh --ci: the same targets with seed 1 and a fixed number of inputs
# (the folder's ci-runs file, else 20000; at most 60 s each): every corpus
# input again, then a short search. The search is not exactly repeatable from
# one machine to another (a run on a CI machine found what the same command
# here did not), so the step targets keep it short enough to end by its count;
# finding new faults is the exploring mode's work. Any finding fails the run;
# a finding's input belongs in the target's corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache_env.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
mode=explore
if [ "${1:-}" = "--ci" ]; then mode=ci; shift; fi
seconds=${1:-60}
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing" >&2; exit 1; }
status=0
targets=()
tree_configured=""
for dir in $(find host common peltrax korvel tools tests -type d -name fuzz 2>/dev/null | sort); do
  [ -f "$dir/CMakeLists.txt" ] || continue
  name=$(echo "$dir" | tr '/' '-')
  if grep -q "project(" "$dir/CMakeLists.txt"; then
    # A folder that builds on its own.
    build="build-fuzz/$name"
    cmake -S "$dir" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$build" -j "$(nproc)" >"$build.log" 2>&1 || { echo "fuzz.sh: building $dir failed:" >&2; tail -n 30 "$build.log" >&2; exit 1; }
  else
    # A target of the whole tree, configured with clang and OVR_FUZZ; the
    # libraries it links carry the sanitizers and the fuzzer's coverage too.
    if [ -z "$tree_configured" ]; then
      cmake -S . -B build-fuzz/tree -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
            -DCMAKE_BUILD_TYPE=Debug -DOVR_FUZZ=ON -DOVR_BENCH=OFF -DOVR_SANITIZE=ON \
            -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-O1 -fsanitize=fuzzer-no-link" >/dev/null
      tree_configured=1
    fi
    build="build-fuzz/tree/$dir"
    for target in $(grep -o "add_executable(fuzz_[A-Za-z0-9_]*" "$dir/CMakeLists.txt" | sed 's/add_executable(//'); do
      cmake --build build-fuzz/tree --target "$target" -j "$(nproc)" >build-fuzz/tree.log 2>&1 ||
        { echo "fuzz.sh: building $target failed:" >&2; tail -n 30 build-fuzz/tree.log >&2; exit 1; }
    done
  fi
  for exe in "$build"/fuzz_*; do
    [ -x "$exe" ] || continue
    # corpus/<target> when the folder's targets keep corpora of their own.
    corpus="$dir/corpus"
    [ -d "$corpus/$(basename "$exe")" ] && corpus="$corpus/$(basename "$exe")"
    runs=20000
    [ -f "$dir/ci-runs" ] && runs=$(cat "$dir/ci-runs")
    targets+=("$exe|$corpus|$runs")
  done
done

# Every target is built: they run side by side, each on its own scratch copy
# of its corpus, and their logs are reported in a fixed order.
run_target() {  # run_target EXE CORPUS RUNS SCRATCH
  local exe=$1 corpus=$2 runs=$3 scratch=$4 limits
  [ -d "$corpus" ] && cp -r "$corpus/." "$scratch/"
  if [ "$mode" = ci ]; then
    limits=(-seed=1 -runs="$runs" -max_total_time=60)
  else
    limits=(-max_total_time="$seconds")
  fi
  (cd "$scratch" && "$root/$exe" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/" "$scratch" >"$scratch/fuzz.log" 2>&1)
}
root=$PWD
pids=()
scratches=()
for t in "${targets[@]}"; do
  IFS='|' read -r exe corpus runs <<<"$t"
  if [ "$mode" = ci ]; then
    echo "== fuzzing $(basename "$exe"): $runs inputs from seed 1"
  else
    echo "== fuzzing $(basename "$exe") for ${seconds}s"
  fi
  scratch=$(mktemp -d)
  run_target "$exe" "$corpus" "$runs" "$scratch" &
  pids+=($!)
  scratches+=("$scratch")
done
for i in "${!pids[@]}"; do
  IFS='|' read -r exe _ <<<"${targets[$i]}"
  if ! wait "${pids[$i]}"; then
    echo "fuzz.sh: $(basename "$exe") found a problem:" >&2
    tail -n 40 "${scratches[$i]}/fuzz.log" >&2
    status=1
  fi
  rm -rf "${scratches[$i]}"
done
exit $status
