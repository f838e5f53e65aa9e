#!/bin/sh
# PELTRAX's pseudo-likelihood fits of the verbal-aggression binary model
# (random intercept per person) beside MASS::glmmPQL and lme4::glmer on this
# machine, one after the other, BLAS on one thread for all. Prints each
# fit's elapsed and processor seconds, its person variance, and its outer
# iterations and objective evaluations (ovr: the rows of the iteration
# history after the start and the sum of its evaluations; glmmPQL: its
# working-response iterations; glmer: its deviance evaluations). The ovr
# times are those of the PELTRAX step from the log; the R times leave out
# loading the packages.
#   bench/estimation/side_by_side.sh BUILD_DIR
set -e
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
data=$here/../../examples/data
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ovr_fit() {  # name program
  rm -rf "$work/ovr"
  /usr/bin/time -f "%U %S" -o "$work/time" "$build/host/ovr" "$2" --data "$data" --out "$work/ovr" \
    --save-tables > /dev/null 2>&1
  step=$(awk '$2 == "PELTRAX" {t = $4} END {print t}' "$work"/ovr/*.log)
  cpu=$(awk '{printf "%.3f", $1 + $2}' "$work/time")
  var=$(awk -F, 'NR == 2 {print $3}' "$work/ovr/s1_covparms.csv")
  its=$(awk -F, 'NR > 2 {n++} END {print n}' "$work/ovr/s1_iterhistory.csv")
  evals=$(awk -F, 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == "Evaluations") c = i} NR > 1 {s += $c} END {print s}' \
    "$work/ovr/s1_iterhistory.csv")
  printf '%-16s elapsed %7.3f s  cpu %7.3f s (whole run)  variance %.8f  outer iterations %s  evaluations %s\n' \
    "$1" "$step" "$cpu" "$var" "$its" "$evals"
}
r_fit() {  # name fit
  out=$(Rscript "$here/peers_pl.R" "$data" "$2")
  echo "$out" | awk -v n="$1" '{printf "%-16s elapsed %7.3f s  cpu %7.3f s (fit alone)   variance %.8f  outer iterations %s  evaluations %s\n", n, $2, $3, $4, $5, $6}'
}
ovr_fit "ovr RSPL" "$here/verbagg_rspl.ovr"
ovr_fit "ovr MSPL" "$here/verbagg_mspl.ovr"
r_fit "glmmPQL" glmmpql
r_fit "glmer Laplace" glmer
