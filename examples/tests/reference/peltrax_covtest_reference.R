# Reference values for the PELTRAX example of covariance tests under linear
# constraints, at the starting values and across GROUP= levels
# (examples/peltrax_covtest.ovr). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_covtest_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The restricted fits under a linear constraint of the sleep-study
# variances are minimisations of the REML criterion written out densely
# (V = Z G Z' + sigma^2 I per subject) over the free parameters; the
# homogeneity test is lme4's fit with one intercept variance per sex
# against the fit with one variance for both.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(lme4))
options(digits = 17)

neg2ll <- function(par, y, X, Z, subj, reml = TRUE) {
  G <- matrix(c(par[1], par[2], par[2], par[3]), 2, 2)
  s2 <- par[4]
  f <- 0
  XVX <- matrix(0, ncol(X), ncol(X))
  XVy <- rep(0, ncol(X))
  blocks <- list()
  for (s in unique(subj)) {
    i <- which(subj == s)
    V <- Z[i, , drop = FALSE] %*% G %*% t(Z[i, , drop = FALSE]) + s2 * diag(length(i))
    ch <- chol(V)
    if (inherits(ch, "try-error")) return(1e300)
    Vi <- chol2inv(ch)
    f <- f + 2 * sum(log(diag(ch)))
    XVX <- XVX + t(X[i, ]) %*% Vi %*% X[i, ]
    XVy <- XVy + t(X[i, ]) %*% Vi %*% y[i]
    blocks[[length(blocks) + 1]] <- list(i = i, Vi = Vi)
  }
  b <- solve(XVX, XVy)
  for (bl in blocks) {
    r <- y[bl$i] - X[bl$i, ] %*% b
    f <- f + as.numeric(t(r) %*% bl$Vi %*% r)
  }
  if (reml) f <- f + as.numeric(determinant(XVX)$modulus)
  f
}

ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
X <- cbind(1, ss$Days)
Z <- cbind(1, ss$Days)
crit <- function(p) {
  if (p[1] <= 0 || p[3] < 0 || p[4] <= 0 || p[1] * p[3] < p[2]^2) return(1e300)
  tryCatch(neg2ll(p, ss$Reaction, X, Z, ss$Subject), error = function(e) 1e300)
}
full <- lmer(Reaction ~ Days + (Days | Subject), ss, REML = TRUE, control = tight)
vc <- VarCorr(full)$Subject
est <- c(vc[1, 1], vc[2, 1], vc[2, 2], sigma(full)^2)
f_full <- crit(est)
add("sleep", "m2ll", "full", f_full + (nrow(X) - ncol(X)) * log(2 * pi))

# Equal intercept and slope variances: parameters (a, b, s2) -> (a, b, a, s2).
eq <- optim(c(100, 5, 650), function(q) crit(c(q[1], q[2], q[1], q[3])), method = "Nelder-Mead",
            control = list(reltol = 1e-14, maxit = 20000))
for (k in 1:3)
  eq <- optim(eq$par, function(q) crit(c(q[1], q[2], q[1], q[3])), method = "Nelder-Mead",
              control = list(reltol = 1e-16, maxit = 20000, parscale = abs(eq$par)))
add("sleep", "chisq", "equal", eq$value - f_full)
add("sleep", "est_equal", "UN(1,1)", eq$par[1])
add("sleep", "est_equal", "UN(2,1)", eq$par[2])
add("sleep", "est_equal", "Residual", eq$par[3])
# ... and no covariance: (a, s2) -> (a, 0, a, s2).
eq0 <- optimize(function(a) {
  s <- optimize(function(s2) crit(c(a, 0, a, s2)), c(100, 2000), tol = 1e-10)
  s$objective
}, c(1, 600), tol = 1e-10)
add("sleep", "chisq", "equal_nocov", eq0$objective - f_full)

# At the starting values 600, 10, 30, 650 (every parameter fixed).
start <- c(600, 10, 30, 650)
add("sleep", "chisq", "start", crit(start) - f_full)
# ... with the residual variance profiled: the others held at their ratios
# to the starting residual variance.
prof <- optimize(function(s2) crit(c(start[1:3] * s2 / start[4], s2)), c(100, 2000), tol = 1e-12)
add("sleep", "chisq", "start_profiled", prof$objective - f_full)

# One intercept variance per sex against one for both (Orthodont, REML).
od <- read.csv(file.path(data_dir, "orthodont.csv"))
od$male <- as.numeric(od$Sex == "Male")
od$female <- 1 - od$male
by_sex <- lmer(distance ~ age + Sex + (0 + male | Subject) + (0 + female | Subject), od, REML = TRUE,
               control = tight)
common <- lmer(distance ~ age + Sex + (1 | Subject), od, REML = TRUE, control = tight)
add("orthodont", "m2ll", "by_sex", -2 * as.numeric(logLik(by_sex)))
add("orthodont", "chisq", "homogeneity", -2 * as.numeric(logLik(common)) + 2 * as.numeric(logLik(by_sex)))

write_reference("peltrax_covtest_reference.csv")
