# Reference values for profile-likelihood limits of covariance parameters
# under METHOD=LAPLACE and METHOD=QUAD (both maximum likelihood; for a normal
# response both are the exact marginal likelihood). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_integral_plr_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# For each model -2 log L of the covariance parameters is written out with
# the fixed effects at their generalised least-squares values. "plr": the
# profile limit of each variance, the other covariance parameters minimised
# at every trial value (G kept positive semi-definite), the level found by
# uniroot; a lower limit whose profile at 0 stays below the level is 0, with
# the p-value of the statistic at 0 ("plower").
# "lme4": lme4's confint(profile(fit)) by ML, the standard deviations squared
# (its spline interpolation makes it a looser check).
#   1. sleepstudy, Reaction ~ Days + (1 | Subject)              (VC)
#   2. orthodont, distance ~ age + Sex + (age | Subject)         (UN)
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4) })
options(digits = 17)
cq <- qchisq(0.95, 1)

# -2 log L with the fixed effects profiled out: Z_i G Z_i' + s2 I per subject.
make_m2ll <- function(y, X, Z, g) {
  idx <- split(seq_along(y), g)
  function(G, s2) {
    xvx <- 0; xvy <- 0; ld <- 0; parts <- list()
    for (k in seq_along(idx)) {
      i <- idx[[k]]
      Zi <- Z[i, , drop = FALSE]
      V <- Zi %*% G %*% t(Zi) + s2 * diag(length(i))
      ch <- tryCatch(chol(V), error = function(e) NULL)
      if (is.null(ch)) return(Inf)
      Vi <- chol2inv(ch)
      Xi <- X[i, , drop = FALSE]
      xvx <- xvx + t(Xi) %*% Vi %*% Xi
      xvy <- xvy + t(Xi) %*% Vi %*% y[i]
      ld <- ld + 2 * sum(log(diag(ch)))
      parts[[k]] <- list(Vi = Vi, Xi = Xi, yi = y[i])
    }
    b <- solve(xvx, xvy)
    q <- 0
    for (p in parts) { e <- p$yi - p$Xi %*% b; q <- q + drop(t(e) %*% p$Vi %*% e) }
    ld + q + length(y) * log(2 * pi)
  }
}
fit_min <- function(f, start) {
  o <- optim(start, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
  o <- optim(o$par, f, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  optim(o$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
}
limits <- function(model, name, prof, est, fmin, hi, lo = 0) {
  gap <- function(x) prof(x) - fmin - cq
  lower <- if (lo == 0 && gap(0) <= 0) 0 else uniroot(gap, c(lo, est), tol = 1e-12)$root
  add(model, "plr", paste0("lower:", name), lower)
  # At a lower limit of 0 its p-value is that of the statistic there.
  if (lower == 0) add(model, "plr", paste0("plower:", name), pchisq(gap(0) + cq, 1, lower.tail = FALSE))
  add(model, "plr", paste0("upper:", name), uniroot(gap, c(est, hi), tol = 1e-12)$root)
}

# ---- 1. sleepstudy, random intercept ----------------------------------------
s <- read.csv(file.path(data_dir, "sleepstudy.csv"))
s$Subject <- factor(s$Subject)
m1 <- make_m2ll(s$Reaction, cbind(1, s$Days), matrix(1, nrow(s), 1), s$Subject)
f1 <- function(v, s2) if (v < 0 || s2 <= 0) Inf else m1(matrix(v), s2)
fit1 <- lmer(Reaction ~ Days + (1 | Subject), s, REML = FALSE, control = tight)
vc1 <- as.data.frame(VarCorr(fit1))$vcov
o1 <- fit_min(function(p) f1(p[1], p[2]), vc1)
add("sleep_vc", "fit", "m2ll", o1$value)
add("sleep_vc", "fit", "Intercept", o1$par[1])
add("sleep_vc", "fit", "Residual", o1$par[2])
prof_v <- function(x) optimize(function(s2) f1(x, s2), c(o1$par[2] / 10, o1$par[2] * 10), tol = 1e-12)$objective
prof_s <- function(x) optimize(function(v) f1(v, x), c(0, o1$par[1] * 50), tol = 1e-12)$objective
limits("sleep_vc", "Intercept", prof_v, o1$par[1], o1$value, o1$par[1] * 50)
limits("sleep_vc", "Residual", prof_s, o1$par[2], o1$value, o1$par[2] * 10, o1$par[2] / 10)
ci1 <- confint(profile(fit1), level = 0.95)
add("sleep_vc", "lme4", "lower:Intercept", ci1[".sig01", 1]^2)
add("sleep_vc", "lme4", "upper:Intercept", ci1[".sig01", 2]^2)
add("sleep_vc", "lme4", "lower:Residual", ci1[".sigma", 1]^2)
add("sleep_vc", "lme4", "upper:Residual", ci1[".sigma", 2]^2)

# ---- 2. orthodont, unstructured intercept and slope ------------------------
d <- read.csv(file.path(data_dir, "orthodont.csv"))
d$Subject <- factor(d$Subject)
d$Sex <- factor(d$Sex)
X <- model.matrix(~ age + Sex, d)
m2 <- make_m2ll(d$distance, X, cbind(1, d$age), d$Subject)
# G from (v11, v22, correlation r): positive semi-definite for |r| <= 1.
f2 <- function(v11, v22, r, s2) {
  if (v11 < 0 || v22 < 0 || s2 <= 0 || abs(r) > 1) return(Inf)
  c21 <- r * sqrt(v11 * v22)
  m2(matrix(c(v11, c21, c21, v22), 2), s2)
}
fit2 <- lmer(distance ~ age + Sex + (age | Subject), d, REML = FALSE, control = tight)
vc2 <- VarCorr(fit2)$Subject
st <- c(vc2[1, 1], vc2[2, 2], attr(vc2, "correlation")[2, 1], sigma(fit2)^2)
tr <- function(p) c(exp(p[1]), exp(p[2]), tanh(p[3]), exp(p[4]))
o2 <- fit_min(function(p) { q <- tr(p); f2(q[1], q[2], q[3], q[4]) },
              c(log(st[1]), log(st[2]), atanh(st[3]), log(st[4])))
e2 <- tr(o2$par)
add("orthodont_un", "fit", "m2ll", o2$value)
add("orthodont_un", "fit", "UN(1,1)", e2[1])
add("orthodont_un", "fit", "UN(2,1)", e2[3] * sqrt(e2[1] * e2[2]))
add("orthodont_un", "fit", "UN(2,2)", e2[2])
add("orthodont_un", "fit", "Residual", e2[4])
# Profile over one variance: the others free, starting from the estimates.
prof_at <- function(which) function(x) {
  g <- function(p) {
    q <- c(exp(p[1]), tanh(p[2]), exp(p[3]))
    switch(which, f2(x, q[1], q[2], q[3]), f2(q[1], x, q[2], q[3]), f2(q[1], q[3], q[2], x))
  }
  st <- switch(which, c(log(e2[2]), atanh(e2[3]), log(e2[4])), c(log(e2[1]), atanh(e2[3]), log(e2[4])),
               c(log(e2[1]), atanh(e2[3]), log(e2[2])))
  st[2] <- max(min(st[2], 5), -5)
  fit_min(g, st)$value
}
# At a variance of 0 the correlation is idle: the profile there is the model
# without that effect's variance.
limits("orthodont_un", "UN(1,1)", prof_at(1), e2[1], o2$value, e2[1] * 20)
limits("orthodont_un", "UN(2,2)", prof_at(2), e2[2], o2$value, e2[2] * 20)
limits("orthodont_un", "Residual", prof_at(3), e2[4], o2$value, e2[4] * 10, e2[4] / 10)
ci2 <- confint(profile(fit2), level = 0.95)
add("orthodont_un", "lme4", "lower:UN(1,1)", ci2[".sig01", 1]^2)
add("orthodont_un", "lme4", "upper:UN(1,1)", ci2[".sig01", 2]^2)
add("orthodont_un", "lme4", "lower:UN(2,2)", ci2[".sig03", 1]^2)
add("orthodont_un", "lme4", "upper:UN(2,2)", ci2[".sig03", 2]^2)
add("orthodont_un", "lme4", "lower:Residual", ci2[".sigma", 1]^2)
add("orthodont_un", "lme4", "upper:Residual", ci2[".sigma", 2]^2)
write_reference("peltrax_integral_plr_reference.csv")
