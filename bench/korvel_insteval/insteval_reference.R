# lme4 on the lecture-evaluation data (../shared/data/insteval.csv): the REML
# fit of y = service with crossed random effects of students (s), lecturers
# (d) and department-by-service (dept:service), the reference values it gives
# (insteval_reference.csv: REMLcrit, the variance components, the fixed
# effects in the GLM coding with the last service level dropped) and its time
# on this machine, with one BLAS thread and tight optimiser tolerances.
#
#   Rscript bench/korvel_insteval/insteval_reference.R [data.csv] [out.csv] [time]
# With a third argument `time` only the default fit is timed and its time
# and REMLcrit printed (side_by_side.sh uses that).
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(TRUE)
data_file <- if (length(args) >= 1) args[1] else file.path("..", "shared", "data", "insteval.csv")
out_file <- if (length(args) >= 2) args[2] else "bench/korvel_insteval/insteval_reference.csv"
d <- read.csv(data_file)
for (v in c("s", "d", "dept", "service")) d[[v]] <- factor(d[[v]])
# One BLAS thread when the caller asks for it in the environment (the
# benchmark script runs both ways).
if (Sys.getenv("OPENBLAS_NUM_THREADS") == "1" && requireNamespace("RhpcBLASctl", quietly = TRUE))
  RhpcBLASctl::blas_set_num_threads(1)

# The default fit, timed (lme4's own tolerances), then a tight one for the
# reference values.
t0 <- proc.time()
m0 <- lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept:service), data = d, REML = TRUE)
spent <- proc.time() - t0
el <- spent[["elapsed"]]
if (length(args) >= 3 && args[3] == "time") {
  cpu <- spent[["user.self"]] + spent[["sys.self"]]
  cat(sprintf("lme4 seconds %.3f REMLcrit %.10f peak_kb %s cpu_seconds %.3f\n", el, REMLcrit(m0),
              sub("\\s*kB$", "", sub(".*:\\s*", "", grep("VmHWM", readLines("/proc/self/status"), value = TRUE))), cpu))
  quit(save = "no")
}
ctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
m <- lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept:service), data = d, REML = TRUE,
          control = ctrl)
# The flattest direction (dept:service) is still loose at bobyqa's end: a few
# Newton steps on the profiled REML criterion in theta, with numDeriv's
# derivatives, finish the optimum; the model is then rebuilt at that theta.
lf <- lFormula(y ~ service + (1 | s) + (1 | d) + (1 | dept:service), data = d, REML = TRUE)
devfun <- do.call(mkLmerDevfun, lf)
th <- getME(m, "theta")
for (it in 1:4) {
  g <- numDeriv::grad(devfun, th)
  H <- numDeriv::hessian(devfun, th)
  th <- th - solve(H, g)
}
opt <- list(par = th, fval = devfun(th), conv = 0, message = "Newton-polished")
m <- mkMerMod(environment(devfun), opt, lf$reTrms, fr = lf$fr)
vc <- as.data.frame(VarCorr(m))
b <- fixef(m)
out <- data.frame(model = "insteval_reml",
                  quantity = c("m2rll", "covparm", "covparm", "covparm", "covparm", "estimate",
                               "estimate", "seconds_default_fit", "m2rll_default_fit"),
                  label = c("", "s", "d", "dept:service", "Residual", "Intercept", "service 0",
                            "", ""),
                  value = c(REMLcrit(m), vc$vcov[vc$grp == "s"], vc$vcov[vc$grp == "d"],
                            vc$vcov[vc$grp == "dept:service"], vc$vcov[vc$grp == "Residual"],
                            b[1] + b[2], -b[2], el, REMLcrit(m0)))
write.csv(out, out_file, row.names = FALSE)
print(out, digits = 15)
cat(sprintf("peak resident memory (kB): %s\n",
            sub(".*:\\s*", "", grep("VmHWM", readLines("/proc/self/status"), value = TRUE))))
