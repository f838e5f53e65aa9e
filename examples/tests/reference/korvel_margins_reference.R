# Reference values for the LS-means margins test (test_korvel_margins.cpp):
# LS-means of school in  score = school method pupil  with a random
# classroom intercept (REML), with equal weights, with the observed margins of
# the data (OM), at pupil = 2 (AT) and by level (BYLEVEL), and the covariance
# and correlation among them (COV, CORR). Run on a development machine:
#   Rscript examples/tests/reference/korvel_margins_reference.R examples/data examples/tests/reference
# Writes korvel_margins_reference.csv: model, quantity, name, value. CI never runs R.
#
# emmeans gives the balanced, observed-margins (weights = "proportional") and
# AT means. The standard errors are those of the unadjusted covariance of the
# fixed effects (Satterthwaite's route in emmeans; its Kenward-Roger route
# would take the adjusted one). BYLEVEL has no emmeans counterpart: its rows
# are the average model-matrix rows within each school, built here directly.
suppressPackageStartupMessages({
  library(lme4); library(emmeans)
})
# The data and output folders, the rows of the reference file and the
# tight lmer control, in a file the reference scripts can share.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "reference_common.R"))
d <- read.csv(file.path(data_dir, "scores.csv"))
d$school <- factor(d$school)
d$method <- factor(d$method)
fit <- lmer(score ~ school + method + pupil + (1 | classroom), data = d, REML = TRUE,
            control = tight)
emm_options(lmer.df = "satterthwaite")
put <- function(model, e) {
  s <- summary(e)
  V <- vcov(e)
  R <- cov2cor(V)
  for (i in seq_len(nrow(s))) {
    lev <- as.character(s$school[i])
    add(model, "estimate", lev, s$emmean[i])
    add(model, "stderr", lev, s$SE[i])
    for (j in seq_len(nrow(s))) {
      add(model, paste0("cov", j), lev, V[i, j])
      add(model, paste0("corr", j), lev, R[i, j])
    }
  }
}
put("balanced", emmeans(fit, "school"))
put("om", emmeans(fit, "school", weights = "proportional"))
put("at", emmeans(fit, "school", at = list(pupil = 2)))
# BYLEVEL: the mean model-matrix row of each school.
X <- model.matrix(fit)
b <- fixef(fit)
Vb <- as.matrix(vcov(fit))
for (lev in levels(d$school)) {
  l <- colMeans(X[d$school == lev, , drop = FALSE])
  add("bylevel", "estimate", lev, sum(l * b))
  add("bylevel", "stderr", lev, sqrt(drop(t(l) %*% Vb %*% l)))
  add("bylevel", "pupil", lev, l[["pupil"]])
}
# OM= another data set: the method weights are that data set's frequencies
# of its observations whose levels all belong to the model (S9 is none).
o <- read.csv(file.path(data_dir, "scores_margins.csv"))
o <- o[o$school %in% levels(d$school) & o$classroom %in% levels(factor(d$classroom)), ]
w <- as.numeric(table(factor(o$method, levels = levels(d$method)))) / nrow(o)
e <- emmeans(fit, "school", weights = w)
put("omdata", e)
# The same means as the weighted average of the cell means, worked directly.
cells <- summary(emmeans(fit, ~ school * method))
direct <- sapply(levels(d$school), function(s) sum(w * cells$emmean[cells$school == s]))
stopifnot(max(abs(direct - summary(e)$emmean)) < 1e-10)
write_reference("korvel_margins_reference.csv")
