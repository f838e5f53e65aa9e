# Reference values for the PELTRAX example of generalized linear mixed models
# fitted by the Laplace approximation and adaptive quadrature
# (examples/peltrax_laplace.ovr), computed with lme4's glmer on
# examples/data/cbpp.csv and examples/data/counts.csv. Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_laplace_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# "m2ll" is -2 log L with every constant of the likelihood (glmer's adaptive
# quadrature of an events/trials response reports its deviance relative to
# the saturated model, whose -2 log L is added back). The fixed effects and
# their standard errors are glmer's (its covariance of the fixed effects comes
# from the Hessian of the deviance over all parameters). The covariance
# parameters are the entries of G; their standard errors come from the
# Hessian of the deviance function in (G, beta) by numDeriv, as twice its
# inverse.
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

# G of one subject from its lower-triangular factor (by columns) and back.
g_of_theta <- function(theta, q) {
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- theta
  G <- L %*% t(L)
  G[lower.tri(G, diag = TRUE)]
}
theta_of_g <- function(g, q) {
  G <- matrix(0, q, q)
  G[lower.tri(G, diag = TRUE)] <- g
  G <- G + t(G) - diag(diag(G), q)
  L <- t(chol(G))
  L[lower.tri(L, diag = TRUE)]
}

record <- function(model, m, k, q, covparm_names, fixed_names, constant) {
  fe <- fixef(m)
  se <- sqrt(diag(as.matrix(vcov(m))))
  for (j in seq_along(fe)) {
    add(model, "estimate", fixed_names[j], unname(fe[j]))
    add(model, "stderr", fixed_names[j], unname(se[j]))
  }
  g <- g_of_theta(getME(m, "theta"), q)
  for (j in seq_along(g)) add(model, "covparm", covparm_names[j], g[j])
  add(model, "m2ll", "", -2 * as.numeric(logLik(m)) + constant)
  add(model, "nparm", "", length(fe) + length(g))
  # Standard errors of the covariance parameters: the deviance as a function
  # of (G entries, beta).
  dev <- update(m, devFunOnly = TRUE)
  f <- function(x) dev(c(theta_of_g(x[seq_along(g)], q), x[-seq_along(g)]))
  H <- numDeriv::hessian(f, c(g, unname(fe)))
  V <- 2 * solve(H)
  for (j in seq_along(g)) add(model, "covparm_se", covparm_names[j], sqrt(V[j, j]))
}

# Herds: incidence out of size by period, the last period the reference.
cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$herd <- factor(cbpp$herd)
cbpp$period <- factor(cbpp$period, levels = c("4", "1", "2", "3"))
saturated <- -2 * sum(dbinom(cbpp$incidence, cbpp$size, cbpp$incidence / cbpp$size, log = TRUE))
cbpp_fixed <- c("Intercept", "period 1", "period 2", "period 3")
for (k in c(1, 7, 25)) {
  m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial, nAGQ = k,
             control = ctl)
  model <- if (k == 1) "cbpp_laplace" else paste0("cbpp_quad", k)
  record(model, m, k, 1, "Intercept", cbpp_fixed, if (k > 1) saturated else 0)
  add(model, "subjects", "", nlevels(cbpp$herd))
}

# Counts: a Poisson response with a random intercept and slope in x per
# subject, G unstructured.
counts <- read.csv(file.path(data_dir, "counts.csv"))
counts$s <- factor(counts$s)
m <- glmer(y ~ x + (x | s), counts, poisson, control = ctl)
record("counts_laplace", m, 1, 2, c("UN(1,1)", "UN(2,1)", "UN(2,2)"), c("Intercept", "x"), 0)
add("counts_laplace", "subjects", "", nlevels(counts$s))

# The first look (examples/intro.ovr): passing the test by teaching method,
# a random intercept per classroom within school; method B the reference.
scores <- read.csv(file.path(data_dir, "scores.csv"))
scores$method <- factor(scores$method, levels = c("B", "A"))
scores$classroom <- factor(paste(scores$school, scores$classroom))
m <- glmer(passed ~ method + (1 | classroom), scores, binomial, control = ctl)
fe <- fixef(m)
se <- sqrt(diag(as.matrix(vcov(m))))
for (j in 1:2) {
  add("intro_laplace", "estimate", c("Intercept", "method A")[j], unname(fe[j]))
  add("intro_laplace", "stderr", c("Intercept", "method A")[j], unname(se[j]))
}
add("intro_laplace", "covparm", "Intercept", getME(m, "theta")^2)
add("intro_laplace", "m2ll", "", -2 * as.numeric(logLik(m)))

write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_laplace_reference.csv"), row.names = FALSE)
