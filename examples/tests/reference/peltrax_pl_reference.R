# Reference values for the PELTRAX example of generalized linear mixed
# models fitted by pseudo-likelihood (examples/peltrax_pl.ovr), on
# examples/data/cbpp.csv: herds observed in four periods, the number of new
# cases (incidence) among the herd's animals (size). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_pl_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The doubly iterative scheme written out: linearise about the current fixed
# effects and random-effects solutions into pseudo-data
#   y* = eta + (y/n - mu) / (dmu/deta),  weights w = (dmu/deta)^2 / var(y/n),
# fit the linear mixed model y* = X b + Z u + e, var(e) = diag(1/w) (residual
# scale fixed at 1), by nlme::lme with REML (RSPL) or ML (MSPL), and
# repeat from the new solutions until the largest relative change of the
# fixed effects and the covariance parameter is below 1e-8 (absolute when
# the value is near zero). The start: the fixed effects of the model
# without random effects (glm), random effects zero.
#
# "m2ll" is -2 (restricted) log pseudo-likelihood of the final linear model
# on the final pseudo-data, all constants included, computed densely:
#   (n - p [REML]) log(2 pi) + log|V| + [log|X'V^-1X|] + r'V^-1 r.
# "binomial_mspl_pqlmass" checks the scheme against MASS::glmmPQL, which
# fits the same linearised model with a free residual scale.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(nlme); library(MASS) })
options(digits = 17)
d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd, levels = unique(d$herd))
# The last period is the reference level, as the CLASS parametrisation has it.
d$period <- factor(d$period)
contrasts(d$period) <- contr.treatment(4, base = 4)

pl_fit <- function(family, trials, restricted) {
  n <- nrow(d)
  X <- model.matrix(~ period, d)
  Z <- model.matrix(~ herd - 1, d)
  y <- d$incidence
  g0 <- if (family$family == "binomial")
    glm(cbind(incidence, size - incidence) ~ period, family = family, data = d)
  else glm(incidence ~ period, family = family, data = d)
  b <- coef(g0)
  u <- rep(0, ncol(Z))
  theta <- NA
  ZZ <- Z %*% t(Z)
  # The criterion of the linear model of pseudo-data zstar with weights w at
  # variance t, with the GLS fixed effects, V^-1 and the residuals.
  crit <- function(t, zstar, w) {
    V <- t * ZZ + diag(1 / w)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    bb <- solve(XVX, t(X) %*% Vi %*% zstar)
    r <- zstar - X %*% bb
    val <- determinant(V)$modulus + drop(t(r) %*% Vi %*% r) +
      (n - if (restricted) ncol(X) else 0) * log(2 * pi)
    if (restricted) val <- val + determinant(XVX)$modulus
    list(value = as.numeric(val), b = drop(bb), Vi = Vi, r = drop(r))
  }
  for (it in 1:200) {
    if (Sys.getenv("PL_TRACE") != "") cat(it, b, theta, "\n")
    eta <- drop(X %*% b + Z %*% u)
    mu <- family$linkinv(eta)
    slope <- family$mu.eta(eta)
    v <- family$variance(mu) / trials
    w <- slope^2 / v
    dd <- d
    dd$zstar <- eta + (y / trials - mu) / slope
    dd$invw <- 1 / w
    # The linear model's covariance parameter: the root of the criterion's
    # derivative (tr(P ZZ') - r'V^-1 ZZ' V^-1 r, P = V^-1 for ML), seeded by
    # lme's fit at the first iteration.
    if (is.na(theta)) {
      m <- lme(zstar ~ period, random = ~ 1 | herd, data = dd, weights = varFixed(~ invw),
               method = if (restricted) "REML" else "ML", control = lmeControl(sigma = 1))
      theta <- as.numeric(VarCorr(m)[1, "Variance"])
    }
    score <- function(t) {
      Vi <- solve(t * ZZ + diag(1 / w))
      XVX <- t(X) %*% Vi %*% X
      P <- if (restricted) Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi) else Vi
      Vr <- Vi %*% (dd$zstar - X %*% solve(XVX, t(X) %*% Vi %*% dd$zstar))
      sum(P * ZZ) - drop(t(Vr) %*% ZZ %*% Vr)
    }
    th <- uniroot(score, c(theta / 4, theta * 4), tol = 1e-15, maxiter = 1000)$root
    cr <- crit(th, dd$zstar, w)
    bn <- cr$b
    un <- drop(th * t(Z) %*% cr$Vi %*% cr$r)
    old <- c(b, theta)
    new <- c(bn, th)
    b <- bn; u <- un; theta <- th
    if (it > 1) {
      m_ <- (abs(old) + abs(new)) / 2
      ch <- max(abs(old - new)[m_ > 1e-12] / m_[m_ > 1e-12])
      if (ch < 1e-8) break
    }
  }
  # The asymptotic standard error of the covariance parameter: twice the
  # inverse of the criterion's second derivative on the final pseudo-data.
  h <- numDeriv::hessian(function(t) crit(t, dd$zstar, w)$value, theta)
  list(b = b, theta = theta, m2ll = cr$value, iterations = it, se = sqrt(diag(solve(t(X) %*% cr$Vi %*% X))),
       theta_se = sqrt(2 / h[1, 1]),
       # The likelihood-ratio statistic of the variance at 0 on the same
       # pseudo-data.
       lr_zero = crit(0, dd$zstar, w)$value - crit(theta, dd$zstar, w)$value,
       u = u, lme = lme(zstar ~ period, random = ~ 1 | herd, data = dd, weights = varFixed(~ invw),
                        method = if (restricted) "REML" else "ML", control = lmeControl(sigma = 1)))
}

cases <- list(
  list(model = "binomial_rspl", family = binomial(), trials = d$size, restricted = TRUE),
  list(model = "binomial_mspl", family = binomial(), trials = d$size, restricted = FALSE),
  list(model = "poisson_rspl", family = poisson(), trials = rep(1, nrow(d)), restricted = TRUE),
  list(model = "poisson_mspl", family = poisson(), trials = rep(1, nrow(d)), restricted = FALSE))
names_fe <- c("Intercept", "period1", "period2", "period3")
for (cs in cases) {
  f <- pl_fit(cs$family, cs$trials, cs$restricted)
  for (k in 1:4) {
    add(cs$model, "estimate", names_fe[k], f$b[k])
    add(cs$model, "stderr", names_fe[k], f$se[k])
  }
  add(cs$model, "covparm", "Intercept", f$theta)
  add(cs$model, "covparm_se", "Intercept", f$theta_se)
  add(cs$model, "covtest_chisq", "Intercept", f$lr_zero)
  add(cs$model, "m2ll", "", f$m2ll)
  add(cs$model, "iterations", "", f$iterations)
  for (h in 1:15) add(cs$model, "solution", as.character(h), f$u[h])
  cat(cs$model, f$b, f$theta, f$m2ll, f$iterations, "lme:", as.numeric(VarCorr(f$lme)[1, "Variance"]), fixef(f$lme), "\n")
}
# MASS::glmmPQL's fit (free residual scale) of the binomial model by ML.
pq <- glmmPQL(cbind(incidence, size - incidence) ~ period, random = ~ 1 | herd, family = binomial,
              data = d, verbose = FALSE, niter = 200,
              control = lmeControl(msTol = 1e-14, tolerance = 1e-12, opt = "optim"))
fe <- fixef(pq)
for (k in 1:4) add("binomial_mspl_pqlmass", "estimate", names_fe[k], unname(fe[k]))
add("binomial_mspl_pqlmass", "covparm", "Intercept", as.numeric(VarCorr(pq)[1, "Variance"]))
add("binomial_mspl_pqlmass", "covparm", "Residual", pq$sigma^2)
write_reference("peltrax_pl_reference.csv")
