#!/bin/sh
# The lecture-evaluation REML fit by ovr and by lme4 on this machine, in one
# run: ovr on one thread and on every core, lme4 with one BLAS thread and with
# the BLAS default. For each: elapsed and processor seconds, peak resident
# memory (from /usr/bin/time -v), the -2 Res Log Likelihood; then the ratios
# and the relative difference of the two criteria.
#   bench/korvel_insteval/side_by_side.sh BUILD_DIR [DATA_DIR] [REPEATS]
# REPEATS (default 3) runs each configuration that many times and keeps the
# fastest, since the machine may be shared.
set -eu
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
# The shared data folder lies beside the checkout.
data=${2:-$here/../../../shared/data}
repeats=${3:-3}
ovr="$build/host/ovr"
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
[ -x "$ovr" ] || { echo "no ovr in $build/host" >&2; exit 2; }
[ -f "$data/insteval.csv" ] || { echo "no insteval.csv in $data" >&2; exit 2; }

. "$here/../side_by_side_lib.sh"

# ovr THREADS -> "wall cpu peak_kb m2rll" (the fastest of the repeats); the
# thread count is the CPUCOUNT option (THREADS only turns threads on or off).
run_ovr() { ovr_fastest "$here/insteval.ovr" "$data" "CPUCOUNT=$1"; }

# lme4 BLAS_THREADS -> "wall cpu peak_kb m2rll fit_wall fit_cpu" (fastest)
run_lme4() {
    best=""
    i=0
    while [ "$i" -lt "$repeats" ]; do
        if [ "$1" = default ]; then
            env -u OPENBLAS_NUM_THREADS -u OMP_NUM_THREADS /usr/bin/time -v -o "$work/time" \
                Rscript "$here/insteval_reference.R" "$data/insteval.csv" /dev/null time >"$work/r" 2>&1
        else
            OPENBLAS_NUM_THREADS=$1 OMP_NUM_THREADS=$1 /usr/bin/time -v -o "$work/time" \
                Rscript "$here/insteval_reference.R" "$data/insteval.csv" /dev/null time >"$work/r" 2>&1
        fi || { echo "lme4 failed" >&2; cat "$work/r" >&2; exit 1; }
        # "lme4 seconds E REMLcrit M peak_kb K cpu_seconds C"
        r=$(awk '/^lme4 seconds/ {print $5, $3, $9}' "$work/r")
        t=$(time_fields "$work/time")
        line=$(echo "$t $r" | awk '{print $1, $2, $3, $4, $5, $6}')
        best=$(printf '%s\n%s\n' "$best" "$line" | awk 'NF {print}' | sort -g -k5 | head -1)
        i=$((i + 1))
    done
    echo "$best"
}

echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); fastest of $repeats runs each"
o1=$(run_ovr 1)
on=$(run_ovr "$cores")
l1=$(run_lme4 1)
ld=$(run_lme4 default)

printf '%-28s %9s %9s %10s %22s\n' "run" "wall s" "cpu s" "peak MB" "-2 Res Log Likelihood"
show() { echo "$2" | awk -v n="$1" '{printf "%-28s %9.3f %9.3f %10.1f %22.10f\n", n, $1, $2, $3 / 1024, $4}'; }
show "ovr, 1 thread" "$o1"
show "ovr, $cores threads" "$on"
show "lme4 process, 1 BLAS thread" "$l1"
show "lme4 process, BLAS default" "$ld"
echo "$l1" | awk '{printf "%-28s %9.3f %9.3f\n", "lme4 lmer() alone, 1 BLAS", $5, $6}'
echo "$ld" | awk '{printf "%-28s %9.3f %9.3f\n", "lme4 lmer() alone, default", $5, $6}'

# The ratios set the whole ovr run (reading the data, the fit, every table
# written) against lme4's lmer() call alone, without R's start-up and the
# reading of the CSV file.
ratio() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%-44s %.3f\n", n, a / b}'; }
ratio "ratio wall, ovr 1 thread / lmer 1 BLAS:" "$(echo "$o1" | cut -d' ' -f1)" "$(echo "$l1" | cut -d' ' -f5)"
ratio "ratio cpu,  ovr 1 thread / lmer 1 BLAS:" "$(echo "$o1" | cut -d' ' -f2)" "$(echo "$l1" | cut -d' ' -f6)"
ratio "ratio wall, ovr all cores / lmer default:" "$(echo "$on" | cut -d' ' -f1)" "$(echo "$ld" | cut -d' ' -f5)"
ratio "ratio peak memory, ovr / lme4 process:" "$(echo "$o1" | cut -d' ' -f3)" "$(echo "$l1" | cut -d' ' -f3)"
echo "$o1 $l1" | awk '{d = ($4 - $8) / $8; if (d < 0) d = -d;
    printf "relative difference of -2 Res Log Likelihood: %.2e (%s 1e-6)\n", d, d <= 1e-6 ? "within" : "NOT within"}'
