# Reference values for the maximum pseudo-likelihood fit of the herd data
# with a free residual scale (RANDOM _RESIDUAL_; the last step of
# examples/peltrax_pl.ovr): new cases among the cattle of fifteen herds in
# four periods, binomial with the logit link, a random intercept per herd.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_pl_residual_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# MASS::glmmPQL fits this model: it linearises about the current fixed
# effects and random-effects solutions into pseudo-data
#   y* = eta + (y/n - mu) / (dmu/deta),  weights w = (dmu/deta)^2 / var(y/n),
# fits the linear mixed model y* = X b + Z u + e, var(e) = phi diag(1/w),
# by nlme::lme with ML and a free phi, and repeats. Its stopping rule (a
# relative change of the linear predictor below 1e-3 in its squared norm)
# leaves its estimates some 1e-4 from the fixed point, so the same scheme is
# also written out here on lme and iterated until the largest relative
# change of the fixed effects and the two covariance parameters is below
# 1e-10: "mspl_residual" is that fixed point, "glmmpql" glmmPQL's own fit.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(nlme); library(MASS) })
options(digits = 17)
d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd, levels = unique(d$herd))
# The last period is the reference level, as the CLASS parametrisation has it.
d$period <- factor(d$period)
contrasts(d$period) <- contr.treatment(4, base = 4)
names_fe <- c("Intercept", "period1", "period2", "period3")
ctl <- lmeControl(msTol = 1e-14, tolerance = 1e-14, maxIter = 500, msMaxIter = 500)

fam <- binomial()
g0 <- glm(cbind(incidence, size - incidence) ~ period, family = fam, data = d)
eta <- predict(g0)
for (it in 1:500) {
  mu <- fam$linkinv(eta)
  slope <- fam$mu.eta(eta)
  dd <- d
  dd$zstar <- eta + (d$incidence / d$size - mu) / slope
  dd$invw <- fam$variance(mu) / d$size / slope^2
  m <- lme(zstar ~ period, random = ~ 1 | herd, data = dd, weights = varFixed(~ invw), method = "ML",
           control = ctl)
  new <- c(fixef(m), as.numeric(VarCorr(m)[1, "Variance"]), m$sigma^2)
  eta <- fitted(m)
  if (it > 1) {
    size <- pmax(abs(old), 1e-12)
    if (max(abs(new - old) / size) < 1e-10) break
  }
  old <- new
}
cat("scheme iterations", it, "\n")
X <- model.matrix(~ period, d)
for (k in 1:4) {
  add("mspl_residual", "estimate", names_fe[k], unname(fixef(m)[k]))
  add("mspl_residual", "stderr", names_fe[k], sqrt(vcov(m)[k, k]))
}
add("mspl_residual", "covparm", "Intercept", new[5])
add("mspl_residual", "covparm", "Residual", new[6])
add("mspl_residual", "m2ll", "", -2 * as.numeric(logLik(m)))

pq <- glmmPQL(cbind(incidence, size - incidence) ~ period, random = ~ 1 | herd, family = binomial,
              data = d, verbose = FALSE, niter = 200, control = ctl)
for (k in 1:4) add("glmmpql", "estimate", names_fe[k], unname(fixef(pq)[k]))
add("glmmpql", "covparm", "Intercept", as.numeric(VarCorr(pq)[1, "Variance"]))
add("glmmpql", "covparm", "Residual", pq$sigma^2)
write_reference("peltrax_pl_residual_reference.csv")
