#!/bin/sh
# The lecture-evaluation REML fit by ovr and by lme4, one after the other on
# this machine, BLAS on one thread for both, and the ratio of their times.
#   bench/korvel_insteval/side_by_side.sh BUILD_DIR [DATA_DIR]
set -e
build=${1:?build directory}
data=${2:-/work/shared/data}
here=$(dirname "$0")
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
ours=$(OVR_INSTEVAL_DATA="$data" "$build/bench/korfit/bench_korfit" \
         --benchmark_filter=InstEval --benchmark_format=csv 2>/dev/null | grep BM_KorFitInstEval)
echo "ovr:  $ours"
theirs=$(Rscript "$here/insteval_reference.R" "$data/insteval.csv" /dev/null time)
echo "lme4: $theirs"
t_ours=$(echo "$ours" | cut -d, -f3)
t_theirs=$(echo "$theirs" | awk '{print $3}')
echo "ratio ovr/lme4: $(echo "$t_ours $t_theirs" | awk '{printf "%.3f", $1 / $2}')"
# On a loaded machine the processor times say more than the elapsed ones.
c_ours=$(echo "$ours" | cut -d, -f4)
c_theirs=$(echo "$theirs" | awk '{print $9}')
echo "ratio of processor times ovr/lme4: $(echo "$c_ours $c_theirs" | awk '{printf "%.3f", $1 / $2}')"
