# Reference values for the PELTRAX example of covariance tests on the
# boundary (examples/peltrax_covtest_bounds.ovr). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_covtest_bounds_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The data set three_slopes.csv was drawn once by the block at the end
# (seed 3): 24 subjects, eight rows each, a random intercept and random
# slopes of x and w per subject with an unstructured G. Each restricted fit
# is an lme4 fit of the model without the effects the test removes; the
# fit without any random effect, and the fit with one variance held, are
# minimisations of the REML criterion written out densely.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(lme4))
options(digits = 17)

d <- read.csv(file.path(data_dir, "three_slopes.csv"))
m2 <- function(m) -2 * as.numeric(logLik(m))

# -2 log restricted likelihood of y ~ X with V = sum_k theta_k Z_k Z_k' + s2 I.
reml_dense <- function(y, X, Zs, theta, s2) {
  V <- s2 * diag(length(y))
  for (k in seq_along(Zs)) V <- V + theta[k] * tcrossprod(Zs[[k]])
  ch <- chol(V)
  Vi <- chol2inv(ch)
  XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  (length(y) - ncol(X)) * log(2 * pi) + 2 * sum(log(diag(ch))) + as.numeric(determinant(XVX)$modulus) +
    as.numeric(t(r) %*% Vi %*% r)
}

# Unstructured G of order 3: removing w's effect, or the intercept's; the
# covariances removed (DIAGG); every G parameter removed (ZEROG).
full <- lmer(y ~ x + w + (1 + x + w | s), d, REML = TRUE, control = tight)
add("three", "m2ll", "full", m2(full))
no_w <- lmer(y ~ x + w + (1 + x | s), d, REML = TRUE, control = tight)
add("three", "chisq", "no_w", m2(no_w) - m2(full))
no_int <- lmer(y ~ x + w + (0 + x + w | s), d, REML = TRUE, control = tight)
add("three", "chisq", "no_intercept", m2(no_int) - m2(full))
diag_g <- lmer(y ~ x + w + (1 | s) + (0 + x | s) + (0 + w | s), d, REML = TRUE, control = tight)
add("three", "chisq", "diagg", m2(diag_g) - m2(full))
X <- model.matrix(~ x + w, d)
s2 <- sum(residuals(lm(y ~ x + w, d))^2) / (nrow(X) - ncol(X))
add("three", "chisq", "zerog", reml_dense(d$y, X, list(), numeric(0), s2) - m2(full))

# Two variance components, subjects s and a crossed factor g whose variance
# is estimated at 0; the subjects' variance held at 20 with the others
# refitted (g's variance stays on its bound).
Zs <- list(model.matrix(~ 0 + factor(s), d), model.matrix(~ 0 + factor(g), d))
X1 <- model.matrix(~ x, d)
two <- lmer(y ~ x + (1 | s) + (1 | g), d, REML = TRUE, control = tight)
add("two", "m2ll", "full", m2(two))
add("two", "est", "g", as.data.frame(VarCorr(two))$vcov[2])
held <- optim(c(0.1, 9), function(p) reml_dense(d$y, X1, Zs, c(20, p[1]), p[2]), method = "L-BFGS-B",
              lower = c(0, 1e-6), control = list(factr = 1e-2, pgtol = 0, maxit = 1000))
add("two", "chisq", "s20", held$value - m2(two))
add("two", "est_s20", "g", held$par[1])
add("two", "est_s20", "Residual", held$par[2])

# Profile likelihood-ratio limits of the AR(1) correlation of the
# sleep-study residuals (REML), the residual variance minimised at each
# value: roots by uniroot on the REML criterion written out per subject.
suppressPackageStartupMessages(library(nlme))
ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ar <- gls(Reaction ~ Days, ss, correlation = corAR1(form = ~ 1 | Subject), method = "REML")
rho <- as.numeric(coef(ar$modelStruct$corStruct, unconstrained = FALSE))
s2 <- sigma(ar)^2
Xs <- cbind(1, ss$Days)
ar_crit <- function(r, v) {
  f <- 0
  XVX <- 0
  XVy <- 0
  blocks <- list()
  for (s in unique(ss$Subject)) {
    i <- which(ss$Subject == s)
    V <- v * r^abs(outer(seq_along(i), seq_along(i), "-"))
    ch <- chol(V)
    Vi <- chol2inv(ch)
    f <- f + 2 * sum(log(diag(ch)))
    XVX <- XVX + t(Xs[i, ]) %*% Vi %*% Xs[i, ]
    XVy <- XVy + t(Xs[i, ]) %*% Vi %*% ss$Reaction[i]
    blocks[[length(blocks) + 1]] <- list(i = i, Vi = Vi)
  }
  b <- solve(XVX, XVy)
  for (bl in blocks) {
    r0 <- ss$Reaction[bl$i] - Xs[bl$i, ] %*% b
    f <- f + as.numeric(t(r0) %*% bl$Vi %*% r0)
  }
  f + as.numeric(determinant(XVX)$modulus) + (nrow(Xs) - 2) * log(2 * pi)
}
f_hat <- ar_crit(rho, s2)
q95 <- qchisq(0.95, 1)
add("ar1", "m2ll", "full", -2 * as.numeric(logLik(ar)))
add("ar1", "est", "AR(1)", rho)
ar_profile <- function(r) optimize(function(v) ar_crit(r, v), c(500, 20000), tol = 1e-10)$objective
add("ar1", "plr", "lower", uniroot(function(r) ar_profile(r) - f_hat - q95, c(-0.5, rho), tol = 1e-12)$root)
add("ar1", "plr", "upper", uniroot(function(r) ar_profile(r) - f_hat - q95, c(rho, 0.99999), tol = 1e-12)$root)

write_reference("peltrax_covtest_bounds_reference.csv")

if (FALSE) {
  # How three_slopes.csv was drawn.
  set.seed(3)
  G <- matrix(c(4, 0.6, 0.1, 0.6, 1, 0.05, 0.1, 0.05, 0.06), 3, 3)
  L <- t(chol(G))
  d <- do.call(rbind, lapply(1:24, function(s) {
    x <- 0:7
    w <- sample(rep(0:3, 2))
    u <- L %*% rnorm(3)
    y <- 10 + x + 0.5 * w + u[1] + u[2] * x + u[3] * w + rnorm(8)
    data.frame(s = s, x = x, w = w, g = sample(1:5, 8, replace = TRUE), y = round(y, 4))
  }))
  write.csv(d, "three_slopes.csv", row.names = FALSE, quote = FALSE)
}
