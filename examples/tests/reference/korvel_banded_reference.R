# Reference values of the information criteria of a banded unstructured G:
# sleepstudy, random intercept and Days per Subject with TYPE=UN(1), which
# holds the intercept-slope covariance at 0 and so is lme4's
# (1 | Subject) + (0 + Days | Subject). Fitted by REML and by ML with tight
# tolerances. The criteria count the estimated covariance parameters d (two
# variances and the residual, the held covariance not among them), plus the
# two fixed-effect ranks under ML; s = 18 subjects:
#   AIC = -2LL + 2d, AICC = -2LL + 2dn/(n - d - 1) with n = N* (N - rank X
#   under REML), BIC = -2LL + d log s, CAIC = -2LL + d (log s + 1),
#   HQIC = -2LL + 2d log log s.
# Under ML lme4 counts the same 5 parameters: its AIC() and BIC(), the latter
# with log N, are written beside as a check of d.
#   Rscript examples/tests/reference/korvel_banded_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"

sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"))
sleep$Subject <- factor(sleep$Subject)
ctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5))
rows <- list()
for (reml in c(TRUE, FALSE)) {
  m <- lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), data = sleep, REML = reml,
            control = ctrl)
  N <- nrow(sleep); p <- 2; s <- nlevels(sleep$Subject)
  m2ll <- if (reml) REMLcrit(m) else deviance(m)
  d <- if (reml) 3 else 3 + p
  n <- if (reml) N - p else N
  L <- log(s)
  model <- if (reml) "sleep_un1_reml" else "sleep_un1_ml"
  vals <- c(Neg2LogLike = m2ll, Parms = d, AIC = m2ll + 2 * d, AICC = m2ll + 2 * d * n / (n - d - 1),
            HQIC = m2ll + 2 * d * log(L), BIC = m2ll + d * L, CAIC = m2ll + d * (L + 1))
  if (!reml) {
    stopifnot(abs(AIC(m) - vals[["AIC"]]) < 1e-8 * AIC(m))
    stopifnot(abs(BIC(m) - (m2ll + d * log(N))) < 1e-8 * BIC(m))
  }
  rows[[model]] <- data.frame(model = model, quantity = "infocrit", name = names(vals),
                              value = unname(vals))
}
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_banded_reference.csv"), row.names = FALSE)
print(out, digits = 15)
