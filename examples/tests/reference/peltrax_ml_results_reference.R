# Reference values for the PELTRAX example of results after maximum
# likelihood fits (examples/peltrax_ml_results.ovr): the herd data by the
# Laplace approximation and by adaptive quadrature with 7 points (lme4's
# glmer, nAGQ = 1 and 7), with the odds ratios, LS-means and their
# differences, estimates, the Type 3 test and the OUTPUT statistics worked
# out by hand from glmer's estimates, covariance and conditional modes; the
# generated counts of examples/data/overdispersed.csv with an
# observation-level random effect (glmer, nAGQ = 1 and 7) and a negative
# binomial response with a random intercept per site (glmmTMB, whose
# Laplace objective is polished by Newton steps). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_ml_results_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# glmer's adaptive quadrature reports its deviance relative to the saturated
# model, whose -2 log L is added back: -2 log L here has every constant.
# t-based limits use the containment df of the fits (subjects' effects
# contained in nothing: the observations less the rank of [X Z]); the
# program's tables show that df, and the script computes it here.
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
ctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                    tolPwrss = 1e-13)

# ---- Herds: incidence/size by period, period 4 the reference level.
cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$herd <- factor(cbpp$herd)
cbpp$period <- factor(cbpp$period, levels = c("1", "2", "3", "4"))
contrasts(cbpp$period) <- contr.treatment(4, base = 4)
saturated <- -2 * sum(dbinom(cbpp$incidence, cbpp$size, cbpp$incidence / cbpp$size, log = TRUE))
X <- model.matrix(~ period, cbpp)
for (k in c(1, 7)) {
  model <- if (k == 1) "cbpp_laplace" else "cbpp_quad7"
  m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial, nAGQ = k,
             control = ctl)
  b <- fixef(m)
  C <- as.matrix(vcov(m))
  g <- getME(m, "theta")^2
  Z <- as.matrix(getME(m, "Z"))
  df <- nrow(cbpp) - qr(cbind(X, Z))$rank
  tq <- qt(0.975, df)
  add(model, "m2ll", "", -2 * as.numeric(logLik(m)) + if (k > 1) saturated else 0)
  add(model, "covparm", "Intercept", g)
  dev <- update(m, devFunOnly = TRUE)
  V <- 2 * solve(numDeriv::hessian(function(v) dev(c(sqrt(v[1]), v[-1])), c(g, unname(b))))
  add(model, "covparm_se", "Intercept", sqrt(V[1, 1]))
  add(model, "df", "", df)
  names_b <- c("Intercept", "period 1", "period 2", "period 3")
  for (j in 1:4) {
    add(model, "estimate", names_b[j], unname(b[j]))
    add(model, "stderr", names_b[j], sqrt(C[j, j]))
  }
  # LS-means of the periods: intercept plus the period's effect.
  L <- cbind(1, diag(4)[, 1:3])
  est <- drop(L %*% b)
  se <- sqrt(diag(L %*% C %*% t(L)))
  mu <- plogis(est)
  for (j in 1:4) {
    add(model, "lsmean", j, est[j])
    add(model, "lsmean_se", j, se[j])
    add(model, "lsmean_mu", j, mu[j])
    add(model, "lsmean_mu_se", j, mu[j] * (1 - mu[j]) * se[j])
    add(model, "lsmean_lower", j, est[j] - tq * se[j])
    add(model, "lsmean_upper", j, est[j] + tq * se[j])
  }
  for (a in 1:3) for (c in (a + 1):4) {
    l <- L[a, ] - L[c, ]
    d <- sum(l * b)
    s <- sqrt(drop(t(l) %*% C %*% l))
    add(model, "diff", paste(a, c), d)
    add(model, "diff_se", paste(a, c), s)
    add(model, "diff_p", paste(a, c), 2 * pt(-abs(d / s), df))
  }
  # Odds ratios of each period against period 4, Wald limits on df.
  for (j in 1:3) {
    s <- sqrt(C[j + 1, j + 1])
    add(model, "oddsratio", j, exp(b[j + 1]))
    add(model, "oddsratio_lower", j, exp(b[j + 1] - tq * s))
    add(model, "oddsratio_upper", j, exp(b[j + 1] + tq * s))
  }
  # The Type 3 test of period: the Wald statistic over its three columns.
  H <- diag(4)[2:4, ]
  W <- drop(t(H %*% b) %*% solve(H %*% C %*% t(H)) %*% (H %*% b))
  add(model, "type3_f", "period", W / 3)
  add(model, "type3_p", "period", pf(W / 3, 3, df, lower.tail = FALSE))
  # OUTPUT: marginal and conditional linear predictors and means, the
  # marginal standard errors, the conditional residuals and Pearson residuals.
  eta_m <- drop(X %*% b)
  eta_c <- predict(m, type = "link")
  p_c <- plogis(eta_c)
  yprop <- cbpp$incidence / cbpp$size
  for (i in seq_len(nrow(cbpp))) {
    add(model, "predpa", i, eta_m[i])
    add(model, "pred", i, unname(eta_c[i]))
    add(model, "predmu", i, unname(p_c[i]))
    add(model, "stderrpa", i, sqrt(drop(t(X[i, ]) %*% C %*% X[i, ])))
    add(model, "residmu", i, unname(yprop[i] - p_c[i]))
    add(model, "pearson", i, unname((yprop[i] - p_c[i]) / sqrt(p_c[i] * (1 - p_c[i]) / cbpp$size[i])))
  }
}

# ---- Generated counts.
od <- read.csv(file.path(data_dir, "overdispersed.csv"))
od$site <- factor(od$site)
od$obs <- factor(od$obs)
saturated_counts <- -2 * sum(dpois(od$yp, od$yp, log = TRUE))
for (k in c(1, 7)) {
  model <- if (k == 1) "olre_laplace" else "olre_quad7"
  m <- glmer(yp ~ x + (1 | obs), od, poisson, nAGQ = k, control = ctl)
  b <- fixef(m)
  C <- as.matrix(vcov(m))
  add(model, "m2ll", "", -2 * as.numeric(logLik(m)) + if (k > 1) saturated_counts else 0)
  add(model, "covparm", "Intercept", getME(m, "theta")^2)
  for (j in 1:2) {
    add(model, "estimate", c("Intercept", "x")[j], unname(b[j]))
    add(model, "stderr", c("Intercept", "x")[j], sqrt(C[j, j]))
  }
  # Standard error of the variance: the deviance over (variance, beta).
  dev <- update(m, devFunOnly = TRUE)
  f <- function(v) dev(c(sqrt(v[1]), v[-1]))
  V <- 2 * solve(numDeriv::hessian(f, c(getME(m, "theta")^2, unname(b))))
  add(model, "covparm_se", "Intercept", sqrt(V[1, 1]))
}

tctl <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
f <- glmmTMB(yn ~ x + (1 | site), od, family = nbinom2, control = tctl)
obj <- f$obj
# -2 log L at (beta, variance, k) with the variance mu + k mu^2 (k = 1/size).
dev <- function(p) 2 * obj$fn(c(p[1:2], -log(p[4]), 0.5 * log(p[3])))
est <- c(fixef(f)$cond, as.numeric(VarCorr(f)$cond$site), 1 / sigma(f))
stopifnot(abs(dev(est) + 2 * as.numeric(logLik(f))) < 1e-6)
for (it in 1:4) est <- est - solve(numDeriv::hessian(dev, est), numDeriv::grad(dev, est))
stopifnot(max(abs(numDeriv::grad(dev, est))) < 1e-5)
V <- 2 * solve(numDeriv::hessian(dev, est))
model <- "negbin_laplace"
add(model, "m2ll", "", dev(est))
nm <- c("Intercept", "x", "Intercept_var", "Scale")
for (j in 1:2) {
  add(model, "estimate", nm[j], est[j])
  add(model, "stderr", nm[j], sqrt(V[j, j]))
}
add(model, "covparm", "Intercept", est[3])
add(model, "covparm", "Scale", est[4])
add(model, "covparm_se", "Intercept", sqrt(V[3, 3]))
add(model, "covparm_se", "Scale", sqrt(V[4, 4]))
# The mean count at x = 0.5 (ESTIMATE with ILINK).
l <- c(1, 0.5)
e <- sum(l * est[1:2])
s <- sqrt(drop(t(l) %*% V[1:2, 1:2] %*% l))
add(model, "estimate_x05", "", e)
add(model, "estimate_x05_se", "", s)
add(model, "estimate_x05_mu", "", exp(e))
add(model, "estimate_x05_mu_se", "", exp(e) * s)

# ---- Odds ratios of a logistic regression, group c the reference; x by
# ten units; Wald limits on the residual df.
gc <- read.csv(file.path(data_dir, "glmcounts.csv"))
gc$grp <- factor(gc$grp, levels = c("a", "b", "c"))
contrasts(gc$grp) <- contr.treatment(3, base = 3)
m <- glm(event ~ grp + x, binomial, gc, control = glm.control(epsilon = 1e-14, maxit = 100))
b <- coef(m)
C <- vcov(m)
tq <- qt(0.975, df.residual(m))
l <- rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 10))
for (j in 1:3) {
  e <- sum(l[j, ] * b)
  s <- sqrt(drop(t(l[j, ]) %*% C %*% l[j, ]))
  add("glm_units", "oddsratio", j, exp(e))
  add("glm_units", "oddsratio_lower", j, exp(e - tq * s))
  add("glm_units", "oddsratio_upper", j, exp(e + tq * s))
}

write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_ml_results_reference.csv"), row.names = FALSE)
