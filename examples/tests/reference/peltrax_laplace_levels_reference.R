# Reference values for the PELTRAX example of models with several RANDOM
# statements fitted by the Laplace approximation and by multilevel adaptive
# quadrature (examples/peltrax_laplace_levels.ovr). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_laplace_levels_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The herd data with an effect per herd and one per observation: glmer with
# nAGQ = 1 (its -2 log L, estimates and the standard errors of the fixed
# effects from the Hessian of the deviance over all parameters); the
# standard errors of the variances from a numDeriv Hessian of its deviance
# function in (variances, fixed effects), twice the inverse.
#
# The same by the multilevel grid with 11 points: -2 log L integrated
# numerically (below).
#
# Plots within blocks (examples/data/nested.csv, made by make_nested.py), a
# normal response:
# the exact marginal likelihood, which the Laplace approximation and every
# adaptive quadrature equal, written densely here (V = Z G Z' + s2 I),
# maximised from lmer's ML fit and polished by Newton steps on a numDeriv
# Hessian; all standard errors from that Hessian (twice its inverse).
suppressPackageStartupMessages({
  library(lme4)
  library(numDeriv)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
ctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                    tolPwrss = 1e-13)

cbpp <- read.csv(file.path(data_dir, "cbpp_obs.csv"))
cbpp$herd <- factor(cbpp$herd)
cbpp$obs <- factor(cbpp$obs)
cbpp$period <- factor(cbpp$period, levels = c("4", "1", "2", "3"))
m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd) + (1 | obs), cbpp, binomial,
           nAGQ = 1, control = ctl)
fixed_names <- c("Intercept", "period 1", "period 2", "period 3")
fe <- fixef(m)
se <- sqrt(diag(as.matrix(vcov(m))))
for (j in seq_along(fe)) {
  add("cbpp_obs_laplace", "estimate", fixed_names[j], unname(fe[j]))
  add("cbpp_obs_laplace", "stderr", fixed_names[j], unname(se[j]))
}
th <- getME(m, "theta")  # named obs.(Intercept), herd.(Intercept)
v <- c(herd = unname(th["herd.(Intercept)"])^2, obs = unname(th["obs.(Intercept)"])^2)
add("cbpp_obs_laplace", "covparm", "herd", v[["herd"]])
add("cbpp_obs_laplace", "covparm", "obs", v[["obs"]])
add("cbpp_obs_laplace", "m2ll", "", -2 * as.numeric(logLik(m)))
dev <- update(m, devFunOnly = TRUE)
f <- function(x) dev(c(sqrt(x[2]), sqrt(x[1]), x[-(1:2)]))
H <- numDeriv::hessian(f, c(v, unname(fe)))
V <- 2 * solve(H)
add("cbpp_obs_laplace", "covparm_se", "herd", sqrt(V[1, 1]))
add("cbpp_obs_laplace", "covparm_se", "obs", sqrt(V[2, 2]))

# Herds crossed with periods: a random intercept for each, no fixed effect
# but the intercept.
cbpp$period2 <- factor(cbpp$period)
m <- glmer(cbind(incidence, size - incidence) ~ 1 + (1 | herd) + (1 | period2), cbpp, binomial,
           nAGQ = 1, control = ctl)
th <- getME(m, "theta")
v <- c(unname(th["herd.(Intercept)"])^2, unname(th["period2.(Intercept)"])^2)
add("cbpp_crossed_laplace", "estimate", "Intercept", unname(fixef(m)[1]))
add("cbpp_crossed_laplace", "stderr", "Intercept", sqrt(as.matrix(vcov(m))[1, 1]))
add("cbpp_crossed_laplace", "covparm", "herd", v[1])
add("cbpp_crossed_laplace", "covparm", "period", v[2])
add("cbpp_crossed_laplace", "m2ll", "", -2 * as.numeric(logLik(m)))
dev <- update(m, devFunOnly = TRUE)
nm <- names(th)
f <- function(x) {
  t <- c(herd.Intercept = sqrt(x[1]), period = sqrt(x[2]))
  dev(c(ifelse(nm == "herd.(Intercept)", t[1], t[2]), x[3]))
}
H <- numDeriv::hessian(f, c(v, unname(fixef(m)[1])))
V <- 2 * solve(H)
add("cbpp_crossed_laplace", "covparm_se", "herd", sqrt(V[1, 1]))
add("cbpp_crossed_laplace", "covparm_se", "period", sqrt(V[2, 2]))

# The herd and observation effects by the multilevel grid with 11 points:
# -2 log L by R's integrate(), each herd's integral over its effect of the
# product of its observations' integrals over theirs, at the estimates of
# that fit (a point where -2 log L is stationary, so small moves of the
# optimum leave it unchanged to second order).
herds <- split(seq_len(nrow(cbpp)), cbpp$herd)
Xc <- model.matrix(~ period, cbpp)
exact_m2ll <- function(beta, vh, vo) {
  eta <- drop(Xc %*% beta)
  total <- 0
  for (rows in herds) {
    inner <- function(b) sapply(b, function(bb) {
      prod(sapply(rows, function(i) integrate(function(e) dnorm(e, 0, sqrt(vo)) *
        dbinom(cbpp$incidence[i], cbpp$size[i], plogis(eta[i] + bb + e)), -Inf, Inf, rel.tol = 1e-12)$value)) *
        dnorm(bb, 0, sqrt(vh))
    })
    total <- total + log(integrate(inner, -Inf, Inf, rel.tol = 1e-12)$value)
  }
  -2 * total
}
add("cbpp_obs_fastquad11", "m2ll", "",
    exact_m2ll(c(-3.350507129796114, 1.8517206265452026, 0.636592208448786, 0.5316254463427497),
               0.0632739310239908, 0.7724965856567346))

nested <- read.csv(file.path(data_dir, "nested.csv"))
X <- model.matrix(~ x, nested)
Zb <- model.matrix(~ 0 + factor(block), nested)
Zp <- model.matrix(~ 0 + factor(plot), nested)
y <- nested$y
m2ll <- function(x) {
  V <- x[1] * Zb %*% t(Zb) + x[2] * Zp %*% t(Zp) + diag(x[3], length(y))
  r <- y - X %*% x[4:5]
  C <- chol(V)
  as.numeric(length(y) * log(2 * pi) + 2 * sum(log(diag(C))) + sum(backsolve(C, r, transpose = TRUE)^2))
}
ml <- lmer(y ~ x + (1 | block) + (1 | plot), nested, REML = FALSE)
vc <- as.data.frame(VarCorr(ml))
x <- c(vc$vcov[vc$grp == "block"], vc$vcov[vc$grp == "plot"], sigma(ml)^2, unname(fixef(ml)))
for (k in 1:5) {
  H <- numDeriv::hessian(m2ll, x)
  x <- x - solve(H, numDeriv::grad(m2ll, x))
}
H <- numDeriv::hessian(m2ll, x)
V <- 2 * solve(H)
model <- "nested_normal"
add(model, "covparm", "block", x[1])
add(model, "covparm", "plot", x[2])
add(model, "covparm", "Residual", x[3])
add(model, "covparm_se", "block", sqrt(V[1, 1]))
add(model, "covparm_se", "plot", sqrt(V[2, 2]))
add(model, "covparm_se", "Residual", sqrt(V[3, 3]))
add(model, "estimate", "Intercept", x[4])
add(model, "estimate", "x", x[5])
add(model, "stderr", "Intercept", sqrt(V[4, 4]))
add(model, "stderr", "x", sqrt(V[5, 5]))
add(model, "m2ll", "", m2ll(x))
add(model, "lmer_m2ll", "", -2 * as.numeric(logLik(ml)))

write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_laplace_levels_reference.csv"), row.names = FALSE)
