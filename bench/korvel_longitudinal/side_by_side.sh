#!/bin/sh
# The longitudinal REML fit (random intercept and slope per subject) by ovr
# and by lme4 on this machine, in one run, at 2,000 and 20,000 subjects of
# simulated data (simulate.R, seeded): ovr on one thread (CPUCOUNT=1) and on
# every core, lme4 with one BLAS thread. For each: elapsed and processor seconds and peak
# resident memory (from /usr/bin/time -v), the -2 Res Log Likelihood; then
# the ratios of the whole ovr run to lmer()'s fit alone, and the difference of
# the two criteria. Outside CI.
#   bench/korvel_longitudinal/side_by_side.sh BUILD_DIR [REPEATS] [SUBJECTS...]
# REPEATS (default 3) runs each configuration that many times and keeps the
# fastest, since the machine may be shared.
set -eu
build=${1:?build directory}
repeats=${2:-3}
[ $# -ge 2 ] && shift 2 || shift $#
sizes=${*:-2000 20000}
here=$(cd "$(dirname "$0")" && pwd)
ovr="$build/host/ovr"
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
[ -x "$ovr" ] || { echo "no ovr in $build/host" >&2; exit 2; }

. "$here/../side_by_side_lib.sh"

# DATA_DIR THREADS -> "wall cpu peak_kb m2rll" (the fastest of the repeats);
# the fit's thread count is the CPUCOUNT option.
run_ovr() { ovr_fastest "$here/longitudinal.ovr" "$1" "CPUCOUNT=$2"; }

# DATA_FILE -> "wall cpu peak_kb m2rll fit_wall fit_cpu" (fastest fit)
run_lme4() {
    best=""
    i=0
    while [ "$i" -lt "$repeats" ]; do
        OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/time -v -o "$work/time" \
            Rscript "$here/lme4_timing.R" "$1" >"$work/r" 2>&1 ||
            { echo "lme4 failed" >&2; cat "$work/r" >&2; exit 1; }
        r=$(awk '/^lme4 seconds/ {print $5, $3, $9}' "$work/r")
        line=$(echo "$(time_fields "$work/time") $r" | awk '{print $1, $2, $3, $4, $5, $6}')
        best=$(printf '%s\n%s\n' "$best" "$line" | awk 'NF {print}' | sort -g -k5 | head -1)
        i=$((i + 1))
    done
    echo "$best"
}

echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); fastest of $repeats runs each"
printf '%-9s %-22s %9s %9s %9s %20s\n' subjects run "wall s" "cpu s" "peak MB" "-2 Res Log Like"
for n in $sizes; do
    data="$work/data_$n"
    mkdir -p "$data"
    Rscript "$here/simulate.R" "$n" "$data/longitudinal.csv"
    o1=$(run_ovr "$data" 1)
    on=$(run_ovr "$data" "$cores")
    l1=$(run_lme4 "$data/longitudinal.csv")
    show() { echo "$3" | awk -v s="$1" -v n="$2" '{printf "%-9s %-22s %9.3f %9.3f %9.1f %20.4f\n", s, n, $1, $2, $3 / 1024, $4}'; }
    show "$n" "ovr 1 thread" "$o1"
    show "$n" "ovr $cores threads" "$on"
    show "$n" "lme4 process, 1 BLAS" "$l1"
    echo "$l1" | awk -v s="$n" '{printf "%-9s %-22s %9.3f %9.3f\n", s, "lmer() alone, 1 BLAS", $5, $6}'
    echo "$o1 $on $l1" | awk -v s="$n" '{
        printf "%-9s ratio wall, ovr 1 thread / lmer:         %.3f\n", s, $1 / $13
        printf "%-9s ratio wall, ovr all cores / lmer:        %.3f\n", s, $5 / $13
        printf "%-9s ratio peak memory, ovr / lme4 process:   %.3f\n", s, $3 / $11
        printf "%-9s -2RLL ovr - lme4: %.4g (relative %.2e); 1 thread and all cores %s\n", s,
            $4 - $12, ($4 - $12) / $12, $4 == $8 ? "agree" : "DIFFER"}'
done
