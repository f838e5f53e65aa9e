# Reference values for the PELTRAX example of likelihood-ratio limits of
# covariance parameters (examples/peltrax_inference_lrlimits.ovr). Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_inference_lrlimits_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The sleep study, Reaction ~ Days + (Days | Subject) by maximum likelihood
# (lme4), G unstructured. The fit profiles the residual variance s2 out of
# the likelihood, so its parameters are the ratios R = G / s2 (R11, R21,
# R22): lme4's deviance function of theta (the Cholesky factor of R, s2 and
# the fixed effects profiled) is that objective. With the level alpha and
# c = qchisq(1 - alpha, 1):
# - estimated limits (ELR): the other ratios held at their estimates, the
#   natural value x = r s2-hat where the deviance = min + c (uniroot);
# - profile limits (PLR): the ratio r where the deviance minimised over the
#   other two ratios (optim) = min + c, shown as the ratio itself; for the
#   residual variance, the variance where -2 log L minimised over G = min + c.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject)
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12), check.conv.grad = "ignore")
fit <- lmer(Reaction ~ Days + (Days | Subject), d, REML = FALSE, control = ctl)
dev <- as.function(update(fit, devFunOnly = TRUE))
s2 <- sigma(fit)^2
# The deviance as a function of the ratios (r11, r21, r22); Inf where they
# are not positive definite.
ratio_deviance <- function(dev) function(r) {
  R <- matrix(c(r[1], r[2], r[2], r[3]), 2)
  L <- tryCatch(t(chol(R)), error = function(e) NULL)
  if (is.null(L)) return(Inf)
  dev(c(L[1, 1], L[2, 1], L[2, 2]))
}
devr <- ratio_deviance(dev)
G <- as.matrix(VarCorr(fit)$Subject)
r_hat <- c(G[1, 1], G[2, 1], G[2, 2]) / s2
# Polish the optimum on this parameterisation.
o <- optim(r_hat, devr, method = "BFGS", control = list(reltol = 1e-16, maxit = 1000))
r_hat <- o$par
dmin <- devr(r_hat)
names3 <- c("UN11", "UN21", "UN22")
profiled <- function(j, x) {
  f <- function(rest) { r <- numeric(3); r[j] <- x; r[-j] <- rest; devr(r) }
  # a positive definite start: the other ratios stretched or the covariance shrunk
  start <- r_hat[-j]
  if (j == 2) {
    start <- start * max(1, 1.01 * x^2 / prod(start))
  } else {
    cov_at <- if (j == 1) 1 else 2
    other <- if (j == 1) start[2] else start[1]
    start[cov_at] <- r_hat[2] * min(1, 0.99 * sqrt(x * other) / abs(r_hat[2]))
  }
  o <- optim(start, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
  optim(o$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))$value
}
add("sleep", "fit", "m2ll", dmin)
add("sleep", "fit", "s2", s2)
for (alpha in c(0.05, 0.1)) {
  cq <- qchisq(1 - alpha, 1)
  a <- format(alpha)
  # The variances (the covariance follows below).
  for (j in c(1, 3)) {
    x0 <- r_hat[j]
    span <- 5 * abs(x0) + 0.05
    gap_e <- function(x) { r <- r_hat; r[j] <- x; devr(r) - dmin - cq }
    gap_p <- function(x) profiled(j, x) - dmin - cq
    # the lower ends of the brackets: 0 for a variance, well below for the covariance
    lo_end <- if (j == 2) x0 - span else 1e-8
    lo_e <- uniroot(gap_e, c(max(lo_end, x0 - span), x0), tol = 1e-14)$root
    hi_e <- uniroot(gap_e, c(x0, x0 + span), tol = 1e-14)$root
    lo_p <- uniroot(gap_p, c(lo_end, x0), tol = 1e-12)$root
    hi_p <- uniroot(gap_p, c(x0, x0 + 3 * span), tol = 1e-12)$root
    add("sleep", paste0("elr", a), paste0("lower:", names3[j]), lo_e * s2)
    add("sleep", paste0("elr", a), paste0("upper:", names3[j]), hi_e * s2)
    add("sleep", paste0("plr", a), paste0("lower:", names3[j]), lo_p)
    add("sleep", paste0("plr", a), paste0("upper:", names3[j]), hi_p)
  }
}
# The covariance UN21. Estimated limits: the variances held at their
# estimates, so the ratio stays inside the positive definite range
# |r21| < sqrt(r11 r22). Profile limits: with r21 held at x the variances
# are refitted as r11 = exp(a), r22 = x^2 / r11 + exp(b), which keeps every
# trial positive definite.
edge <- sqrt(r_hat[1] * r_hat[3])
profiled21_of <- function(devr, r_hat) function(x) {
  f <- function(p) { r11 <- exp(p[1]); devr(c(r11, x, x^2 / r11 + exp(p[2]))) }
  start <- c(log(r_hat[1]), log(max(r_hat[3] - x^2 / r_hat[1], 1e-3)))
  o <- optim(start, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
  optim(o$par, f, method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))$value
}
profiled21 <- profiled21_of(devr, r_hat)
for (alpha in c(0.05, 0.1)) {
  cq <- qchisq(1 - alpha, 1)
  a <- format(alpha)
  x0 <- r_hat[2]
  gap_e <- function(x) { r <- r_hat; r[2] <- x; devr(r) - dmin - cq }
  gap_p <- function(x) profiled21(x) - dmin - cq
  add("sleep", paste0("elr", a), "lower:UN21", uniroot(gap_e, c(-0.999999 * edge, x0), tol = 1e-14)$root * s2)
  add("sleep", paste0("elr", a), "upper:UN21", uniroot(gap_e, c(x0, 0.999999 * edge), tol = 1e-14)$root * s2)
  add("sleep", paste0("plr", a), "lower:UN21", uniroot(gap_p, c(x0 - 1, x0), tol = 1e-12)$root)
  add("sleep", paste0("plr", a), "upper:UN21", uniroot(gap_p, c(x0, x0 + 1), tol = 1e-12)$root)
}
# The same profile limits of UN21 by the restricted likelihood (lme4's REML
# deviance, the residual variance profiled out of it).
fit_r <- lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE, control = ctl)
dev_r <- as.function(update(fit_r, devFunOnly = TRUE))
devr_r <- ratio_deviance(dev_r)
G_r <- as.matrix(VarCorr(fit_r)$Subject)
o <- optim(c(G_r[1, 1], G_r[2, 1], G_r[2, 2]) / sigma(fit_r)^2, devr_r, method = "BFGS",
           control = list(reltol = 1e-16, maxit = 1000))
r_hat_r <- o$par
dmin_r <- devr_r(r_hat_r)
profiled21_r <- profiled21_of(devr_r, r_hat_r)
cq <- qchisq(0.95, 1)
gap_r <- function(x) profiled21_r(x) - dmin_r - cq
add("sleep", "reml_plr0.050000000000000003", "lower:UN21", uniroot(gap_r, c(r_hat_r[2] - 1, r_hat_r[2]), tol = 1e-12)$root)
add("sleep", "reml_plr0.050000000000000003", "upper:UN21", uniroot(gap_r, c(r_hat_r[2], r_hat_r[2] + 1), tol = 1e-12)$root)
# The residual variance under ELR: G held at its natural estimate, the
# residual variance x, -2 log L with the fixed effects at their generalised
# least-squares values (the likelihood not profiled), searched by uniroot.
X <- cbind(1, d$Days)
subjects <- split(seq_len(nrow(d)), d$Subject)
G_hat <- matrix(c(r_hat[1], r_hat[2], r_hat[2], r_hat[3]), 2) * s2
m2ll_at <- function(x) {
  Vi <- lapply(subjects, function(r) { Z <- cbind(1, d$Days[r]); solve(Z %*% G_hat %*% t(Z) + x * diag(length(r))) })
  ld <- sum(sapply(subjects, function(r) { Z <- cbind(1, d$Days[r]); determinant(Z %*% G_hat %*% t(Z) + x * diag(length(r)))$modulus }))
  XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
  XVy <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi))
  b <- solve(XVX, XVy)
  q <- sum(unlist(Map(function(r, vi) { e <- d$Reaction[r] - X[r, ] %*% b; t(e) %*% vi %*% e }, subjects, Vi)))
  ld + q + nrow(d) * log(2 * pi)
}
s2_hat <- optimize(m2ll_at, c(s2 / 2, s2 * 2), tol = 1e-12)$minimum
add("sleep", "fit", "s2_natural", s2_hat)
for (alpha in c(0.05, 0.1)) {
  cq <- qchisq(1 - alpha, 1)
  a <- format(alpha)
  f0 <- m2ll_at(s2_hat)
  add("sleep", paste0("elr", a), "lower:Residual", uniroot(function(x) m2ll_at(x) - f0 - cq, c(s2_hat / 3, s2_hat), tol = 1e-12)$root)
  add("sleep", paste0("elr", a), "upper:Residual", uniroot(function(x) m2ll_at(x) - f0 - cq, c(s2_hat, s2_hat * 3), tol = 1e-12)$root)
}
# The residual variance under PLR: at each residual variance x, G refitted
# on the data's scale (through its Cholesky factor), the fixed effects at
# their generalised least-squares values, searched by uniroot.
m2ll_g <- function(G, x) {
  Vs <- lapply(subjects, function(r) { Z <- cbind(1, d$Days[r]); Z %*% G %*% t(Z) + x * diag(length(r)) })
  Vi <- lapply(Vs, solve)
  XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
  XVy <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi))
  b <- solve(XVX, XVy)
  q <- sum(unlist(Map(function(r, vi) { e <- d$Reaction[r] - X[r, ] %*% b; t(e) %*% vi %*% e }, subjects, Vi)))
  sum(sapply(Vs, function(v) determinant(v)$modulus)) + q + nrow(d) * log(2 * pi)
}
L_hat <- t(chol(G_hat))
l_hat <- c(L_hat[1, 1], L_hat[2, 1], L_hat[2, 2])
profile_s2 <- function(x) {
  f <- function(l) { L <- matrix(c(l[1], l[2], 0, l[3]), 2); m2ll_g(L %*% t(L), x) }
  o <- optim(l_hat, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
  optim(o$par, f, method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))$value
}
f0 <- profile_s2(s2_hat)
cq <- qchisq(0.95, 1)
add("sleep", "plr0.050000000000000003", "lower:Residual",
    uniroot(function(x) profile_s2(x) - f0 - cq, c(s2_hat / 3, s2_hat), tol = 1e-12)$root)
add("sleep", "plr0.050000000000000003", "upper:Residual",
    uniroot(function(x) profile_s2(x) - f0 - cq, c(s2_hat, s2_hat * 3), tol = 1e-12)$root)
write_reference("peltrax_inference_lrlimits_reference.csv")
