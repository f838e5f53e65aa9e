#!/bin/sh
# PELTRAX's maximum-likelihood fits beside the R packages' on this machine,
# one after the other, BLAS on one thread for all: the verbal-aggression
# binary model with crossed person and item intercepts by the Laplace
# approximation (against glmer and glmmTMB), and the herd data by adaptive
# quadrature with 25 points (against glmer with nAGQ = 25). Prints each
# run's elapsed and processor seconds and peak resident memory, and the
# ratios of the fits' elapsed times and, as the steadier figure on a loaded
# machine, of their processor times (ovr's whole run against the R fit
# alone, package loading left out).
#   bench/peltrax_laplace/side_by_side.sh BUILD_DIR
set -e
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# "elapsed user+sys peak_kB" of one command.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/out" 2>&1
  awk '{printf "%.3f %.3f %d", $1, $2 + $3, $4}' "$work/time"
}
ovr_run() {  # also the step's own time and -2 log L, from the log and the saved table
  rm -rf "$work/ovr"
  measure "$build/host/ovr" "$1" --data "$examples/data" --out "$work/ovr" --save-tables
  step=$(awk '$2 == "PELTRAX" {t = $4} END {print t}' "$work"/ovr/*.log)
  m2ll=$(awk -F, 'NR == 2 {print $2}' "$work/ovr/s1_fitstatistics.csv")
  cpu=$(awk '{printf "%.3f", $2 + $3}' "$work/time")
  echo " $step $m2ll $cpu"
}
r_run() {
  measure Rscript "$here/peers.R" "$examples/data" "$1"
  echo " $(awk '{print $2, $3, $4}' "$work/out")"
}
report() {  # name "elapsed cpu peak" [inner-time -2logL inner-cpu]
  printf '%-20s' "$1"
  echo "$2" | awk '{printf "elapsed %7.3f s  cpu %7.3f s  peak %7.1f MB", $1, $2, $3 / 1024}'
  [ -n "$3" ] && echo "$3" | awk '{printf "  (fit alone %.3f s, cpu %.3f s, -2 log L %.6f)", $1, $3, $2}'
  echo
}
v_ovr=$(ovr_run "$examples/peltrax_verbagg.ovr")
report "ovr verbagg" "$(echo "$v_ovr" | cut -d' ' -f1-3)" "$(echo "$v_ovr" | cut -d' ' -f4-6)"
v_glmer=$(r_run verbagg_glmer)
report "glmer verbagg" "$(echo "$v_glmer" | sed -n 1p | cut -d' ' -f1-3)" "$(echo "$v_glmer" | cut -d' ' -f4-6)"
v_tmb=$(r_run verbagg_glmmtmb)
report "glmmTMB verbagg" "$(echo "$v_tmb" | cut -d' ' -f1-3)" "$(echo "$v_tmb" | cut -d' ' -f4-6)"
c_ovr=$(ovr_run "$here/cbpp_quad25.ovr")
report "ovr cbpp QUAD(25)" "$(echo "$c_ovr" | cut -d' ' -f1-3)" "$(echo "$c_ovr" | cut -d' ' -f4-6)"
c_glmer=$(r_run cbpp_glmer25)
report "glmer cbpp nAGQ=25" "$(echo "$c_glmer" | cut -d' ' -f1-3)" "$(echo "$c_glmer" | cut -d' ' -f4-6)"
# Ratios of the fits alone (the R runs spend seconds loading packages).
fit() { echo "$1" | cut -d' ' -f4; }
ratio() { echo "$1 $2" | awk '{printf "%.3f", $1 / $2}'; }
echo "verbagg fit ovr/glmmTMB: $(ratio "$(fit "$v_ovr")" "$(fit "$v_tmb")")," \
     "ovr/glmer: $(ratio "$(fit "$v_ovr")" "$(fit "$v_glmer")")"
echo "cbpp QUAD(25) fit ovr/glmer: $(ratio "$(fit "$c_ovr")" "$(fit "$c_glmer")")"
cpu() { echo "$1" | cut -d' ' -f6; }
echo "processor time, verbagg ovr/glmmTMB: $(ratio "$(cpu "$v_ovr")" "$(cpu "$v_tmb")")," \
     "ovr/glmer: $(ratio "$(cpu "$v_ovr")" "$(cpu "$v_glmer")");" \
     "cbpp QUAD(25) ovr/glmer: $(ratio "$(cpu "$c_ovr")" "$(cpu "$c_glmer")")"
