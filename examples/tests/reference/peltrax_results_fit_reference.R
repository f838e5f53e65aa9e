# Reference values for the fit tables of examples/peltrax_results.ovr where
# the procedure's model is one R fits exactly: the binomial model without
# random effects (step 2) against glm, and the binomial model with a random
# intercept per herd by the Laplace approximation, batch by batch (step 4),
# against the Laplace approximation written out below (glmer gives the start). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_results_fit_reference.R examples/data examples/tests/reference
# Writes peltrax_results_fit_reference.csv (model, quantity, name, value).
# CI never runs R.
#
# Parameterization: period 4 is the reference level (the procedure's last
# level), so the estimates of period 1-3 are differences from period 4 and
# the odds ratio of period k against 4 is exp of that estimate.
#
# Laplace: glmer's optimum is polished by a Newton search with Richardson
# derivatives over (sigma^2, beta). The covariance of the estimates is the
# inverse of half the Hessian of -2 log L there (the procedure's parameter
# is the variance); its beta block gives the standard errors of the fixed
# effects and its first diagonal element the standard error of the
# variance.
# -2 log L is the deviance with the binomial coefficients (-2 logLik); the
# Pearson statistic of the glm is the sum of its squared Pearson residuals.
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
add("glm", "pearson", "", sum(residuals(bfit, "pearson")^2))
# The odds ratios' limits take the t quantile with the residual degrees of
# freedom, N - rank(X).
df_glm <- nrow(cbpp) - qr(model.matrix(bfit))$rank
add("glm", "df", "period", df_glm)
for (k in 2:4) {
  add("glm", "oddsratio", names_b[k], exp(cf[k]))
  add("glm", "oddsratio_lower", names_b[k], exp(cf[k] - qt(0.975, df_glm) * se[k]))
  add("glm", "oddsratio_upper", names_b[k], exp(cf[k] + qt(0.975, df_glm) * se[k]))
}

# ---- Laplace, batch by batch: step 4.
# The Laplace approximation written out: the herds are independent, so
# -2 log L is the sum over herds h of
#   -2 [log f(y_h | u_h) + log phi(u_h; 0, s2)] + log(H_h / (2 pi)),
# u_h the mode of the bracket (Newton to machine precision) and H_h the
# negative second derivative there, sum n p (1 - p) + 1 / s2. (lme4's own
# Laplace deviance of batch A lies 1.3e-4 above this at the same
# parameters; for the whole of cbpp the two agree to 1e-8. glmer serves as
# the start.)
batches <- read.csv(file.path(data_dir, "cbpp_batches.csv"))
batches$period <- factor(batches$period)
laplace <- function(d, X, s2, beta, modes = FALSE) {
  total <- 0
  u_all <- numeric(0)
  for (h in levels(d$herd)) {
    i <- which(d$herd == h)
    eta0 <- drop(X[i, , drop = FALSE] %*% beta)
    y <- d$incidence[i]
    n <- d$size[i]
    u <- 0
    for (it in 1:100) {
      p <- plogis(eta0 + u)
      g <- sum(y - n * p) - u / s2
      H <- sum(n * p * (1 - p)) + 1 / s2
      step <- g / H
      u <- u + step
      if (abs(step) < 1e-15 * max(1, abs(u))) break
    }
    p <- plogis(eta0 + u)
    H <- sum(n * p * (1 - p)) + 1 / s2
    total <- total - 2 * (sum(dbinom(y, n, p, log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)) + log(H / (2 * pi))
    u_all <- c(u_all, u)
  }
  if (modes) u_all else total
}
for (batch in c("A", "B")) {
  d <- batches[batches$batch == batch, ]
  d$herd <- factor(d$herd, levels = unique(d$herd))
  contrasts(d$period) <- contr.treatment(4, base = 4)
  X <- model.matrix(~ period, d)
  gfit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = d)
  dv <- function(q) laplace(d, X, q[1], q[-1])
  q <- c(getME(gfit, "theta")^2, fixef(gfit))
  for (it in 1:50) {
    g <- grad(dv, q, method.args = list(r = 6))
    H <- hessian(dv, q, method.args = list(r = 6))
    step <- solve(H, g)
    q <- q - step
    if (max(abs(step)) < 1e-12) break
  }
  m2 <- dv(q)
  s2 <- q[1]
  beta <- q[-1]
  H <- hessian(dv, q, method.args = list(r = 6))
  C <- solve(H / 2)
  tag <- paste0("laplace_", batch)
  add(tag, "m2logl", "", m2)
  add(tag, "covparm", "Intercept", s2)
  add(tag, "covparm_stderr", "Intercept", sqrt(C[1, 1]))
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
  u <- laplace(d, X, s2, beta, modes = TRUE)
  eta_m <- drop(X %*% beta)
  eta_c <- eta_m + u[as.integer(d$herd)]
  se_pa <- sqrt(rowSums((X %*% Cb) * X))
  for (i in seq_len(nrow(d))) {
    nm <- as.character(i)
    add(tag, "PredPA", nm, eta_m[i])
    add(tag, "Pred", nm, eta_c[i])
    add(tag, "PredMuPA", nm, plogis(eta_m[i]))
    add(tag, "PredMu", nm, plogis(eta_c[i]))
    add(tag, "StdErrPA", nm, se_pa[i])
  }
  cat("batch", batch, "-2logL", format(m2, digits = 15), "s2", s2, "iterations", it,
      "last step", max(abs(step)), "\n")
}
write_reference("peltrax_results_fit_reference.csv")
