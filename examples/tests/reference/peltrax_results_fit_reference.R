# Reference values for the fit tables of examples/peltrax_results.ovr where
# the procedure's model is one R fits exactly: the binomial model without
# random effects (step 2) against glm, and the binomial model with a random
# intercept per herd by the Laplace approximation, batch by batch (step 4),
# against lme4's Laplace deviance. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_results_fit_reference.R examples/data examples/tests/reference
# Writes peltrax_results_fit_reference.csv (model, quantity, name, value).
# CI never runs R.
#
# Parameterization: period 4 is the reference level (the procedure's last
# level), so the estimates of period 1-3 are differences from period 4 and
# the odds ratio of period k against 4 is exp of that estimate.
#
# Laplace: glmer's optimum is polished by a Newton search on lme4's own
# Laplace deviance over (theta, beta) (devfun of nAGQ = 1) with Richardson
# derivatives, so that the estimates hold to about 1e-9. The covariance of
# the estimates is the inverse of half the Hessian of that deviance over
# (sigma^2, beta) at the optimum (the procedure's parameter is the
# variance); its beta block gives the standard errors of the fixed effects
# and its first diagonal element the standard error of the variance.
# -2 log L is the deviance with the binomial coefficients (-2 logLik).
# The odds ratios' limits use the t quantile with the containment degrees of
# freedom of period, N - rank([X Z]).
# OUTPUT: PredPA = x'b, Pred = x'b + z'u (u the conditional modes at the
# optimum), their inverse links, and StdErrPA = sqrt(x' C x), C the beta
# block above.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(numDeriv) })
options(digits = 17)

# ---- glm: step 2.
cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$period <- factor(cbpp$period)
contrasts(cbpp$period) <- contr.treatment(4, base = 4)
bfit <- glm(cbind(incidence, size - incidence) ~ period, family = binomial(), data = cbpp,
            control = glm.control(epsilon = 1e-15, maxit = 100))
cf <- coef(bfit)
se <- sqrt(diag(vcov(bfit)))
names_b <- c("Intercept", "period1", "period2", "period3")
for (k in 1:4) {
  add("glm", "estimate", names_b[k], cf[k])
  add("glm", "stderr", names_b[k], se[k])
}
add("glm", "m2logl", "", -2 * as.numeric(logLik(bfit)))
for (k in 2:4) {
  add("glm", "oddsratio", names_b[k], exp(cf[k]))
  add("glm", "oddsratio_lower", names_b[k], exp(cf[k] - qnorm(0.975) * se[k]))
  add("glm", "oddsratio_upper", names_b[k], exp(cf[k] + qnorm(0.975) * se[k]))
}

# ---- Laplace, batch by batch: step 4.
batches <- read.csv(file.path(data_dir, "cbpp_batches.csv"))
batches$period <- factor(batches$period)
for (batch in c("A", "B")) {
  d <- batches[batches$batch == batch, ]
  d$herd <- factor(d$herd, levels = unique(d$herd))
  contrasts(d$period) <- contr.treatment(4, base = 4)
  form <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  gfit <- glmer(form, family = binomial, data = d, nAGQ = 1,
                control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                                       check.conv.grad = "ignore", tolPwrss = 1e-13))
  dev <- getME(gfit, "devfun")
  # devfun of a Laplace fit takes c(theta, beta).
  pars <- c(getME(gfit, "theta"), fixef(gfit))
  for (it in 1:20) {
    g <- grad(dev, pars, method.args = list(r = 6))
    H <- hessian(dev, pars, method.args = list(r = 6))
    step <- solve(H, g)
    pars <- pars - step
    if (max(abs(step)) < 1e-11) break
  }
  m2 <- dev(pars)
  theta <- pars[1]
  beta <- pars[-1]
  # The deviance over (sigma^2, beta).
  dv <- function(q) dev(c(sqrt(q[1]), q[-1]))
  q <- c(theta^2, beta)
  Hq <- hessian(dv, q, method.args = list(r = 6))
  C <- solve(Hq / 2)
  tag <- paste0("laplace_", batch)
  add(tag, "m2logl", "", m2)
  add(tag, "covparm", "Intercept", theta^2)
  add(tag, "covparm_stderr", "Intercept", sqrt(C[1, 1]))
  X <- model.matrix(~ period, d)
  Cb <- C[-1, -1]
  for (k in 1:4) {
    add(tag, "estimate", names_b[k], beta[k])
    add(tag, "stderr", names_b[k], sqrt(Cb[k, k]))
  }
  Z <- as.matrix(getME(gfit, "Z"))
  df <- nrow(d) - qr(cbind(X, Z))$rank
  add(tag, "df", "period", df)
  for (k in 2:4) {
    add(tag, "oddsratio", names_b[k], exp(beta[k]))
    add(tag, "oddsratio_lower", names_b[k], exp(beta[k] - qt(0.975, df) * sqrt(Cb[k, k])))
    add(tag, "oddsratio_upper", names_b[k], exp(beta[k] + qt(0.975, df) * sqrt(Cb[k, k])))
  }
  # The conditional modes at the polished optimum: one more evaluation of
  # the deviance leaves them in the fit's state.
  dev(pars)
  u <- drop(getME(gfit, "u")) * theta
  rho <- environment(dev)
  u <- drop(rho$pp$delu + rho$pp$u0) * theta
  eta_m <- drop(X %*% beta)
  eta_c <- eta_m + drop(Z %*% u)
  se_pa <- sqrt(rowSums((X %*% Cb) * X))
  for (i in seq_len(nrow(d))) {
    nm <- as.character(i)
    add(tag, "PredPA", nm, eta_m[i])
    add(tag, "Pred", nm, eta_c[i])
    add(tag, "PredMuPA", nm, plogis(eta_m[i]))
    add(tag, "PredMu", nm, plogis(eta_c[i]))
    add(tag, "StdErrPA", nm, se_pa[i])
  }
  cat("batch", batch, "-2logL", format(m2, digits = 12), "theta", theta, "iterations", it,
      "last step", max(abs(step)), "\n")
}
write_reference("peltrax_results_fit_reference.csv")
