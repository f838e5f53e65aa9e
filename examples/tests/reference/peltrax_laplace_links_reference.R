# Reference values for the PELTRAX example of Laplace fits with links other
# than the canonical ones and of a beta response
# (examples/peltrax_laplace_links.ovr). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_laplace_links_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R. With "make-data" as
# a third argument it first writes examples/data/beta_rates.csv.
#
# The herd data by the probit and the complementary log-log links: glmmTMB,
# whose Laplace approximation takes the observed Hessian of the random
# effects as PELTRAX does (glmer's takes the expected one, which differs
# from it for these links); its -2 log L (with the binomial coefficients),
# the fixed effects and their standard errors, the herd variance. The CLASS
# levels are sorted and the last is the reference, so period 4 is R's first
# level.
#
# The probit model by adaptive quadrature with 25 points: glmer with
# nAGQ = 25, whose deviance is taken against the saturated model (its -2 log L
# is added back); there both Hessians lead to the same integral.
#
# Rates in (0, 1) with a random intercept per subject, a beta response with
# the logit link: glmmTMB's beta_family, whose dispersion is the precision
# phi of variance mu(1 - mu) / (1 + phi); its -2 log L, fixed effects with
# standard errors, the subject variance and phi.
suppressPackageStartupMessages({
  library(glmmTMB)
  library(lme4)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
if (length(args) >= 3 && args[3] == "make-data") {
  set.seed(20261215)
  s <- rep(1:30, each = 8)
  x <- round(runif(240, -1, 1), 3)
  u <- rnorm(30, 0, 0.6)[s]
  mu <- plogis(-0.4 + 0.9 * x + u)
  y <- round(rbeta(240, mu * 15, (1 - mu) * 15), 6)
  y <- pmin(pmax(y, 1e-4), 1 - 1e-4)
  write.csv(data.frame(s = s, x = x, y = y), file.path(data_dir, "beta_rates.csv"), row.names = FALSE)
}
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)

tight <- glmmTMBControl(optCtrl = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 1e4, eval.max = 1e4))
cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$herd <- factor(cbpp$herd)
cbpp$period <- factor(cbpp$period, levels = c("4", "1", "2", "3"))
fixed_names <- c("Intercept", "period 1", "period 2", "period 3")
for (lk in c("probit", "cloglog")) {
  m <- glmmTMB(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial(link = lk),
               control = tight)
  model <- paste0("cbpp_", lk)
  fe <- fixef(m)$cond
  se <- sqrt(diag(vcov(m)$cond))
  for (j in seq_along(fe)) {
    add(model, "estimate", fixed_names[j], unname(fe[j]))
    add(model, "stderr", fixed_names[j], unname(se[j]))
  }
  add(model, "covparm", "herd", unname(VarCorr(m)$cond$herd[1, 1]))
  add(model, "m2ll", "", -2 * as.numeric(logLik(m)))
}
m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial(link = "probit"),
           nAGQ = 25, control = glmerControl(optimizer = "bobyqa",
                                             optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                                             tolPwrss = 1e-13))
saturated <- -2 * sum(dbinom(cbpp$incidence, cbpp$size, cbpp$incidence / cbpp$size, log = TRUE))
fe <- fixef(m)
se <- sqrt(diag(as.matrix(vcov(m))))
for (j in seq_along(fe)) {
  add("cbpp_probit_quad25", "estimate", fixed_names[j], unname(fe[j]))
  add("cbpp_probit_quad25", "stderr", fixed_names[j], unname(se[j]))
}
add("cbpp_probit_quad25", "covparm", "herd", unname(getME(m, "theta"))^2)
add("cbpp_probit_quad25", "m2ll", "", -2 * as.numeric(logLik(m)) + saturated)

b <- read.csv(file.path(data_dir, "beta_rates.csv"))
b$s <- factor(b$s)
m <- glmmTMB(y ~ x + (1 | s), b, beta_family(link = "logit"), control = tight)
fe <- fixef(m)$cond
se <- sqrt(diag(vcov(m)$cond))
for (j in seq_along(fe)) {
  add("beta_logit", "estimate", c("Intercept", "x")[j], unname(fe[j]))
  add("beta_logit", "stderr", c("Intercept", "x")[j], unname(se[j]))
}
add("beta_logit", "covparm", "s", unname(VarCorr(m)$cond$s[1, 1]))
add("beta_logit", "covparm", "Scale", sigma(m))
add("beta_logit", "m2ll", "", -2 * as.numeric(logLik(m)))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_laplace_links_reference.csv"), row.names = FALSE)
