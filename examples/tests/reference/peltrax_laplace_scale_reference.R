# Reference values for the PELTRAX example of mixed models with a scale
# parameter fitted by maximum likelihood (examples/peltrax_laplace_scale.ovr):
# a normal response by the Laplace approximation and by adaptive quadrature
# (both the exact marginal likelihood: lme4's lmer with REML = FALSE), and a
# gamma and a negative binomial response by the Laplace approximation
# (glmmTMB). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_laplace_scale_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Parameters as PELTRAX lays them out: the fixed effects, the variance of the
# random intercept, then the scale: the residual variance (normal), 1/shape
# (gamma: glmmTMB's sigma squared) and k of the variance mu + k mu^2 (negative
# binomial: 1/size, glmmTMB's sigma is the size). The negative binomial
# response by adaptive quadrature with many points is the marginal likelihood
# itself: integrate() over each subject's random intercept, maximised by
# optim and Newton steps from glmmTMB's estimates. Standard errors of all
# parameters from twice the inverse Hessian of -2 log L by numDeriv: of the
# exact marginal likelihood written out below for the normal model, of
# glmmTMB's Laplace objective mapped to these parameters for the others.
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(numDeriv)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)

record <- function(model, est, V, names, m2ll, subjects) {
  for (j in seq_along(est)) {
    add(model, "estimate", names[j], unname(est[j]))
    add(model, "stderr", names[j], sqrt(V[j, j]))
  }
  add(model, "m2ll", "", m2ll)
  add(model, "nparm", "", length(est))
  add(model, "subjects", "", subjects)
}

# Reaction times: random intercept per subject, ML.
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"))
sleep$Subject <- factor(sleep$Subject)
m <- lmer(Reaction ~ Days + (1 | Subject), sleep, REML = FALSE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
vc <- as.data.frame(VarCorr(m))
est <- c(fixef(m), vc$vcov[1], vc$vcov[2])
m2ll <- function(p) {
  total <- 0
  for (g in split(sleep, sleep$Subject)) {
    n <- nrow(g)
    V <- p[3] * matrix(1, n, n) + p[4] * diag(n)
    r <- g$Reaction - p[1] - p[2] * g$Days
    total <- total + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)) + n * log(2 * pi)
  }
  total
}
stopifnot(abs(m2ll(est) - deviance(m)) < 1e-6)
V <- 2 * solve(numDeriv::hessian(m2ll, est))
record("sleep_normal", est, V, c("Intercept", "Days", "Intercept_var", "Residual"), deviance(m),
       nlevels(sleep$Subject))

# Simulated subjects with a positive response yg and a count yn.
sc <- read.csv(file.path(data_dir, "scaled.csv"))
sc$s <- factor(sc$s)
ctl <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))

tmb <- function(model, formula, family, to_disp, scale) {
  f <- glmmTMB(formula, sc, family = family, control = ctl)
  obj <- f$obj
  # -2 log L at (beta, variance, scale) through glmmTMB's Laplace objective.
  dev <- function(p) 2 * obj$fn(c(p[1:2], to_disp(p[4]), 0.5 * log(p[3])))
  est <- c(fixef(f)$cond, as.numeric(VarCorr(f)$cond$s), scale(sigma(f)))
  stopifnot(abs(dev(est) + 2 * as.numeric(logLik(f))) < 1e-6)
  # Newton steps on -2 log L polish glmmTMB's optimum until its gradient
  # vanishes.
  for (it in 1:4) est <- est - solve(numDeriv::hessian(dev, est), numDeriv::grad(dev, est))
  stopifnot(max(abs(numDeriv::grad(dev, est))) < 1e-7)
  V <- 2 * solve(numDeriv::hessian(dev, est))
  record(model, est, V, c("Intercept", "x", "Intercept_var", "Scale"), dev(est),
         nlevels(sc$s))
}
tmb("scaled_gamma", yg ~ x + (1 | s), Gamma(link = "log"), function(phi) -log(phi), function(s) s^2)
tmb("scaled_negbin", yn ~ x + (1 | s), nbinom2, function(phi) -log(phi), function(s) 1 / s)

# The negative binomial marginal likelihood by numerical integration.
groups <- split(sc, sc$s)
nb_m2ll <- function(p) {
  total <- 0
  for (g in groups) {
    f <- function(u) sapply(u, function(v)
      exp(sum(dnbinom(g$yn, size = 1 / p[4], mu = exp(p[1] + p[2] * g$x + v), log = TRUE)) +
          dnorm(v, 0, sqrt(p[3]), log = TRUE)))
    total <- total - 2 * log(integrate(f, -Inf, Inf, rel.tol = 1e-12, abs.tol = 0)$value)
  }
  total
}
est <- optim(c(0.97, 0.53, 0.13, 0.56), nb_m2ll, method = "BFGS", control = list(reltol = 1e-14))$par
for (it in 1:3) est <- est - solve(numDeriv::hessian(nb_m2ll, est), numDeriv::grad(nb_m2ll, est))
stopifnot(max(abs(numDeriv::grad(nb_m2ll, est))) < 1e-6)
V <- 2 * solve(numDeriv::hessian(nb_m2ll, est))
record("scaled_negbin_integral", est, V, c("Intercept", "x", "Intercept_var", "Scale"), nb_m2ll(est),
       nlevels(sc$s))

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "peltrax_laplace_scale_reference.csv"), row.names = FALSE)
