# Reference values for negative binomial generalized linear mixed models
# fitted by pseudo-likelihood, on examples/data/scaled.csv: counts yn of 24
# subjects s against a covariate x, a random intercept per subject. Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_dist_pl_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The doubly iterative scheme written out for a log link: linearise about the
# current fixed effects and random-effects solutions into pseudo-data
#   y* = eta + (y - mu) / mu,
# whose residual variance is the negative binomial variance over the squared
# slope, (mu + k mu^2) / mu^2 = 1/mu + k. The scale k is therefore a
# covariance parameter of the linear model of the pseudo-data, next to the
# subject variance s2:
#   V = s2 Z Z' + diag(1/mu + k),
# and is estimated with it (never profiled). Both are found by minimising the
# -2 (restricted) log likelihood of that linear model, then the fixed effects
# by generalized least squares and the subject solutions by s2 Z' V^-1 r; the
# scheme repeats from the new solutions until the largest relative change of
# the fixed effects and the two covariance parameters is below 1e-8. The
# start: the fixed effects of the Poisson model without random effects,
# random effects zero.
#
# "m2ll" is -2 (restricted) log pseudo-likelihood of the final linear model
# on the final pseudo-data, all constants included, computed densely:
#   (n - p [REML]) log(2 pi) + log|V| + [log|X'V^-1X|] + r'V^-1 r.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)
d <- read.csv(file.path(data_dir, "scaled.csv"))
d$s <- factor(d$s, levels = unique(d$s))

X <- model.matrix(~ x, d)
Z <- model.matrix(~ s - 1, d)
ZZ <- Z %*% t(Z)
y <- d$yn
n <- nrow(d)

groups <- split(seq_len(n), d$s)
# V is block diagonal by subject: the criterion sums the blocks' terms.
crit <- function(par, zstar, mu, restricted) {
  ld <- 0; XVX <- matrix(0, ncol(X), ncol(X)); XVz <- numeric(ncol(X))
  Vi <- matrix(0, n, n)
  for (g in groups) {
    Vg <- matrix(par[1], length(g), length(g)) + diag(1 / mu[g] + par[2], length(g))
    cg <- chol(Vg)
    ig <- chol2inv(cg)
    ld <- ld + 2 * sum(log(diag(cg)))
    Xg <- X[g, , drop = FALSE]
    XVX <- XVX + t(Xg) %*% ig %*% Xg
    XVz <- XVz + drop(t(Xg) %*% ig %*% zstar[g])
    Vi[g, g] <- ig
  }
  b <- solve(XVX, XVz)
  r <- zstar - drop(X %*% b)
  val <- ld + drop(t(r) %*% Vi %*% r) + (n - if (restricted) ncol(X) else 0) * log(2 * pi)
  if (restricted) val <- val + determinant(XVX)$modulus
  list(value = as.numeric(val), b = drop(b), Vi = Vi, r = drop(r))
}

pl_fit <- function(restricted) {
  b <- coef(glm(yn ~ x, family = poisson, data = d))
  u <- rep(0, ncol(Z))
  par <- c(0.5, 0.5)
  for (it in 1:500) {
    eta <- drop(X %*% b + Z %*% u)
    mu <- exp(eta)
    zstar <- eta + (y - mu) / mu
    f <- function(p) crit(p, zstar, mu, restricted)$value
    o <- optim(par, f, method = "L-BFGS-B", lower = c(0, 0),
               control = list(factr = 1, pgtol = 0, maxit = 10000))
    # Newton polish on the interior optimum.
    pn <- o$par
    for (k in 1:20) {
      if (any(pn <= 1e-10)) break
      g <- numDeriv::grad(f, pn)
      H <- numDeriv::hessian(f, pn)
      step <- solve(H, g)
      pn <- pn - step
      if (max(abs(step)) < 1e-13) break
    }
    if (Sys.getenv("PL_TRACE") != "") cat(it, b, pn, "\n", file = stderr())
    cr <- crit(pn, zstar, mu, restricted)
    bn <- cr$b
    un <- drop(pn[1] * t(Z) %*% cr$Vi %*% cr$r)
    old <- c(b, par)
    new <- c(bn, pn)
    b <- bn; u <- un; par <- pn
    if (it > 1) {
      m_ <- (abs(old) + abs(new)) / 2
      ch <- max(abs(old - new)[m_ > 1e-12] / m_[m_ > 1e-12])
      if (ch < 1e-8) break
    }
  }
  h <- numDeriv::hessian(function(p) crit(p, zstar, mu, restricted)$value, par)
  list(b = b, par = par, m2ll = cr$value, iterations = it,
       se = sqrt(diag(solve(t(X) %*% cr$Vi %*% X))), par_se = sqrt(diag(2 * solve(h))), u = u)
}

names_fe <- c("Intercept", "x")
for (cs in list(list(model = "negbin_rspl", restricted = TRUE),
                list(model = "negbin_mspl", restricted = FALSE))) {
  f <- pl_fit(cs$restricted)
  for (k in 1:2) {
    add(cs$model, "estimate", names_fe[k], f$b[k])
    add(cs$model, "stderr", names_fe[k], f$se[k])
  }
  add(cs$model, "covparm", "Intercept", f$par[1])
  add(cs$model, "covparm", "Scale", f$par[2])
  add(cs$model, "covparm_se", "Intercept", f$par_se[1])
  add(cs$model, "covparm_se", "Scale", f$par_se[2])
  add(cs$model, "m2ll", "", f$m2ll)
  add(cs$model, "iterations", "", f$iterations)
  for (h in 1:ncol(Z)) add(cs$model, "solution", as.character(h), f$u[h])
  cat(cs$model, f$b, f$par, f$m2ll, f$iterations, "\n")
}
# A t response (5 degrees of freedom, identity link) of the positive
# measurements yg: the pseudo-data are the responses themselves and their
# residual variance is the scale times 5 / (5 - 2), so the fit is the linear
# mixed model, by REML (RSPL) and ML (MSPL); the profiled residual variance
# of that model is the scale times 5/3.
nu <- 5
for (cs in list(list(model = "t_rspl", reml = TRUE), list(model = "t_mspl", reml = FALSE))) {
  m <- lme4::lmer(yg ~ x + (1 | s), data = d, REML = cs$reml, control = tight)
  vc <- as.data.frame(lme4::VarCorr(m))
  fe <- lme4::fixef(m)
  se <- sqrt(diag(as.matrix(vcov(m))))
  for (k in 1:2) {
    add(cs$model, "estimate", names_fe[k], fe[[k]])
    add(cs$model, "stderr", names_fe[k], se[[k]])
  }
  add(cs$model, "covparm", "Intercept", vc$vcov[1])
  add(cs$model, "covparm", "Residual", vc$vcov[2] * (nu - 2) / nu)
  add(cs$model, "m2ll", "", if (cs$reml) lme4::REMLcrit(m) else deviance(m))
  cat(cs$model, fe, vc$vcov, "\n")
}
write_reference("peltrax_dist_pl_reference.csv")
