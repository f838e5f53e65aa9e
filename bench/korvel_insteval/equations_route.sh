#!/bin/sh
# The lecture-evaluation fits without SPARSE, where the group is one subject
# and the fit goes through the dense mixed-model equations, set beside the
# same fits with SPARSE. For each pair: elapsed seconds, peak resident memory
# and the -2 Res Log Likelihood of both, their ratios and the relative
# difference of the criteria.
#   (a) the first 3000 ratings, random s d
#   (b) all ratings, random dept lectage*dept
#   (c) all ratings, random s d dept (a minute or two without SPARSE; CASES=ab skips it)
#   bench/korvel_insteval/equations_route.sh BUILD_DIR [DATA_DIR] [REPEATS]
set -eu
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
data=${2:-$here/../../../shared/data}
repeats=${3:-1}
cases=${CASES:-abc}
ovr="$build/host/ovr"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
[ -x "$ovr" ] || { echo "no ovr in $build/host" >&2; exit 2; }
[ -f "$data/insteval.csv" ] || { echo "no insteval.csv in $data" >&2; exit 2; }

. "$here/../side_by_side_lib.sh"

mkdir -p "$work/data"
cp "$data/insteval.csv" "$work/data/insteval.csv"
head -n 3001 "$data/insteval.csv" >"$work/data/insteval3k.csv"

# NAME DATA RANDOM SPARSE -> the program file
program() {
    printf 'proc korvel data=%s%s;\n  class s d dept service lectage;\n  model y = service;\n  random %s;\nrun;\n' \
        "$2" "$4" "$3" >"$work/$1.ovr"
}

# LABEL DATA RANDOM
pair() {
    program dense "$2" "$3" ""
    program sparse "$2" "$3" " sparse"
    d=$(ovr_fastest "$work/dense.ovr" "$work/data" "CPUCOUNT=1")
    s=$(ovr_fastest "$work/sparse.ovr" "$work/data" "CPUCOUNT=1")
    echo "$1: data=$2, random $3"
    echo "$d" | awk '{printf "  %-22s %9.3f s %9.1f MB  -2RLL %.10f\n", "equations (no SPARSE)", $1, $3 / 1024, $4}'
    echo "$s" | awk '{printf "  %-22s %9.3f s %9.1f MB  -2RLL %.10f\n", "SPARSE", $1, $3 / 1024, $4}'
    echo "$d $s" | awk '{r = ($4 - $8) / $8; if (r < 0) r = -r;
        printf "  ratio time %.2f, ratio peak memory %.2f, relative difference of -2RLL %.2e\n",
               $1 / ($5 > 0 ? $5 : 0.001), $3 / $7, r}'
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); fastest of $repeats runs each, one thread"
case $cases in *a*) pair "(a)" insteval3k "s d" ;; esac
case $cases in *b*) pair "(b)" insteval "dept lectage*dept" ;; esac
case $cases in *c*) pair "(c)" insteval "s d dept" ;; esac
