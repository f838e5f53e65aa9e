# Reference values for examples/peltrax_rng_counts.ovr on
# examples/data/rng_counts.csv (counts drawn by the system's own generator).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_rng_counts_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# "olre_laplace", "olre_quad7": lme4's glmer of yp ~ x + (1 | obs), Poisson,
# nAGQ = 1 and 7, with -2 log L including every constant (glmer's adaptive
# quadrature reports its deviance relative to the saturated model, whose
# -2 log L is added back). Fixed effects and standard errors are glmer's;
# the variance's standard error is twice the inverse Hessian of the deviance
# function in (variance, beta) by numDeriv.
# "negbin_laplace": glmmTMB's nbinom2 fit of yn ~ x + (1 | site): k = 1/size
# is the scale of the variance mu + k mu^2; the estimates are polished by
# Newton steps on glmmTMB's Laplace objective, and every standard error is
# twice the inverse of its numerical Hessian in (beta, variance, k).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(glmmTMB); library(numDeriv) })
options(digits = 17)
d <- read.csv(file.path(data_dir, "rng_counts.csv"))
d$obs <- factor(d$obs)
d$site <- factor(d$site)
ctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                    tolPwrss = 1e-13)
saturated <- -2 * sum(dpois(d$yp, d$yp, log = TRUE))
for (k in c(1, 7)) {
  model <- if (k == 1) "olre_laplace" else "olre_quad7"
  m <- glmer(yp ~ x + (1 | obs), d, poisson, nAGQ = k, control = ctl)
  fe <- fixef(m)
  se <- sqrt(diag(as.matrix(vcov(m))))
  for (j in 1:2) {
    add(model, "estimate", c("Intercept", "x")[j], unname(fe[j]))
    add(model, "stderr", c("Intercept", "x")[j], unname(se[j]))
  }
  g <- getME(m, "theta")^2
  add(model, "covparm", "Intercept", g)
  add(model, "m2ll", "", -2 * as.numeric(logLik(m)) + if (k > 1) saturated else 0)
  dev <- update(m, devFunOnly = TRUE)
  H <- numDeriv::hessian(function(x) dev(c(sqrt(x[1]), x[-1])), c(g, unname(fe)))
  add(model, "covparm_se", "Intercept", sqrt(2 * solve(H)[1, 1]))
}

tctl <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
f <- glmmTMB(yn ~ x + (1 | site), d, family = nbinom2, control = tctl)
obj <- f$obj
dev <- function(p) 2 * obj$fn(c(p[1:2], -log(p[4]), 0.5 * log(p[3])))
est <- c(fixef(f)$cond, as.numeric(VarCorr(f)$cond$site), 1 / sigma(f))
stopifnot(abs(dev(est) + 2 * as.numeric(logLik(f))) < 1e-6)
for (it in 1:4) est <- est - solve(numDeriv::hessian(dev, est), numDeriv::grad(dev, est))
stopifnot(max(abs(numDeriv::grad(dev, est))) < 1e-7)
V <- 2 * solve(numDeriv::hessian(dev, est))
names_nb <- c("Intercept", "x", "Intercept_var", "Scale")
for (j in 1:4) {
  add("negbin_laplace", "estimate", names_nb[j], est[j])
  add("negbin_laplace", "stderr", names_nb[j], sqrt(V[j, j]))
}
add("negbin_laplace", "m2ll", "", dev(est))
write_reference("peltrax_rng_counts_reference.csv")
