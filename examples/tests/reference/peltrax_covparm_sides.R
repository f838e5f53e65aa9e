# Reference values for the sidedness of the Wald tests and limits of
# covariance parameters (examples/tests/test_peltrax_inference_df.cpp). Run
# on a development machine, after running the test's program with its tables
# saved:
#   build/host/ovr examples/tests/programs/covparm_sides.ovr --data examples/data --out RUN --save-tables
#   Rscript examples/tests/reference/peltrax_covparm_sides.R RUN examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# From each row's estimate and standard error (CovParms): a parameter bounded
# below by 0 (a variance of a bounded fit) and the residual variance have
# Pr Z = P(chi2_1 > Z^2) / 2 and limits nu est / chi2_nu(1 - a/2),
# nu est / chi2_nu(a/2) with nu = 2 Z^2; any other has Pr Z = 2 P(N > |Z|)
# and limits est -+ z(1 - a/2) se. The expected side is decided here from
# the structure, not read from the run.
args <- commandArgs(trailingOnly = TRUE)
run_dir <- args[1]
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
alpha <- 0.05
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                           value = format(value, digits = 17))
variances <- list(vc = c("Intercept", "Days"), un = c("UN(1,1)", "UN(2,2)"), cs = "Variance",
                  "ar(1)" = "Variance", toep = "Variance")
step <- 0
for (type in names(variances)) for (bound in c("bounded", "nobound")) {
  step <- step + 1
  cp <- read.csv(file.path(run_dir, paste0("s", step, "_covparms.csv")))
  for (i in seq_len(nrow(cp))) {
    name <- cp$CovParm[i]; est <- cp$Estimate[i]; se <- cp$StdErr[i]; z <- est / se
    one <- name == "Residual" || (bound == "bounded" && name %in% variances[[type]])
    model <- paste(type, bound, sep = "_")
    add(model, "sides", name, if (one) 1 else 2)
    if (one) {
      nu <- 2 * z^2
      add(model, "probz", name, pchisq(z^2, 1, lower.tail = FALSE) / 2)
      add(model, "lower", name, nu * est / qchisq(1 - alpha / 2, nu))
      add(model, "upper", name, nu * est / qchisq(alpha / 2, nu))
    } else {
      add(model, "probz", name, 2 * pnorm(-abs(z)))
      add(model, "lower", name, est - qnorm(1 - alpha / 2) * se)
      add(model, "upper", name, est + qnorm(1 - alpha / 2) * se)
    }
  }
}
cp <- read.csv(file.path(run_dir, paste0("s", step + 1, "_covparms.csv")))
est <- cp$Estimate[1]; z <- est / cp$StdErr[1]; nu <- 2 * z^2
add("cbpp_pl", "sides", "Intercept", 1)
add("cbpp_pl", "probz", "Intercept", pchisq(z^2, 1, lower.tail = FALSE) / 2)
add("cbpp_pl", "lower", "Intercept", nu * est / qchisq(1 - alpha / 2, nu))
add("cbpp_pl", "upper", "Intercept", nu * est / qchisq(alpha / 2, nu))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_covparm_sides.csv"), row.names = FALSE, quote = TRUE)
