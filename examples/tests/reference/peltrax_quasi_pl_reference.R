# Reference values for the PELTRAX example examples/peltrax_quasi_pl.ovr:
# pseudo-likelihood fits of a beta or negative binomial response with a
# variance of the user's own (_VARIANCE_), and of a negative binomial
# response with an R-side AR(1) structure.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_quasi_pl_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# No R package fits these models by restricted pseudo-likelihood, so the
# doubly iterative loop is written out densely: at the current fixed and
# random effects the pseudo-response y* = eta + (y - mu) / mu' has, row by
# row, the variance V(mu) / mu'^2 (times the profiled scale); the REML
# criterion of the linear mixed model of y* is minimised over the
# covariance parameters, the fixed effects and random effects are solved
# again, and the loop repeats until the fixed effects change by less than
# 1e-11. -2 Res Log Pseudo-Likelihood is the REML criterion
# log|V| + log|X'V^-1 X| + r'V^-1 r + (N - p) log(2 pi) of the last
# pseudo-data.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

# The REML criterion of y* ~ N(X b, V) with V block-diagonal by subject
# (blocks[[s]] the rows of subject s, Vb(s) its block).
reml <- function(Vb, blocks, X, ys) {
  p <- ncol(X)
  A <- matrix(0, p, p); c <- rep(0, p); ld <- 0
  Vis <- vector("list", length(blocks))
  for (s in seq_along(blocks)) {
    i <- blocks[[s]]
    Vi <- solve(Vb(s))
    Vis[[s]] <- Vi
    A <- A + t(X[i, , drop = FALSE]) %*% Vi %*% X[i, , drop = FALSE]
    c <- c + t(X[i, , drop = FALSE]) %*% Vi %*% ys[i]
    ld <- ld + as.numeric(determinant(Vb(s))$modulus)
  }
  b <- drop(solve(A, c))
  r <- ys - drop(X %*% b)
  q <- 0
  for (s in seq_along(blocks)) { i <- blocks[[s]]; q <- q + sum(r[i] * (Vis[[s]] %*% r[i])) }
  list(crit = ld + as.numeric(determinant(A)$modulus) + q + (nrow(X) - ncol(X)) * log(2 * pi),
       b = b, cov = solve(A), Vis = Vis, r = r, q = q)
}

# Random intercept per subject with a profiled scale: V = s2 (t 11' + diag(h))
# per subject.
pl_intercept <- function(d, subj, linkinv, dlink, varfun) {
  X <- cbind(1, d$x)
  blocks <- split(seq_along(subj), factor(subj, levels = unique(subj)))
  b <- c(0, 0); u <- rep(0, length(blocks)); lr <- 0
  n <- nrow(X) - ncol(X)
  for (it in 1:500) {
    eta <- drop(X %*% b)
    for (s in seq_along(blocks)) eta[blocks[[s]]] <- eta[blocks[[s]]] + u[s]
    mu <- linkinv(eta); dm <- dlink(eta)
    ys <- eta + (d$y - mu) / dm
    h <- varfun(mu) / dm^2
    Hb <- function(t) function(s) { i <- blocks[[s]]; t + diag(h[i], length(i)) }
    prof <- function(lr) {
      f <- reml(Hb(exp(lr)), blocks, X, ys)
      s2 <- f$q / n
      reml(function(s) s2 * Hb(exp(lr))(s), blocks, X, ys)$crit
    }
    lr <- optimize(prof, c(-12, 6), tol = 1e-12)$minimum
    f <- reml(Hb(exp(lr)), blocks, X, ys)
    s2 <- f$q / n
    u <- sapply(seq_along(blocks), function(s) exp(lr) * sum(f$Vis[[s]] %*% f$r[blocks[[s]]]))
    done <- max(abs(f$b - b)) < 1e-11
    b <- f$b
    if (done) break
  }
  f <- reml(function(s) s2 * Hb(exp(lr))(s), blocks, X, ys)
  list(b = f$b, se = sqrt(diag(f$cov)), parms = c(Intercept = s2 * exp(lr), Residual = s2), crit = f$crit)
}

# R-side AR(1) per subject of a negative binomial (log link): rows of
# variance 1/mu + k correlated by rho^|i-j| within a subject, k and rho
# estimated.
pl_ar1 <- function(d) {
  X <- cbind(1, d$x)
  blocks <- split(seq_along(d$site), factor(d$site, levels = unique(d$site)))
  b <- c(log(mean(d$yn)), 0); th <- c(0.3, 1)
  for (it in 1:500) {
    eta <- drop(X %*% b); mu <- exp(eta)
    ys <- eta + (d$yn - mu) / mu
    Vb <- function(th) function(s) {
      i <- blocks[[s]]
      sd <- sqrt(1 / mu[i] + th[2])
      outer(sd, sd) * th[1]^abs(outer(seq_along(i), seq_along(i), "-"))
    }
    o <- optim(th, function(th) reml(Vb(th), blocks, X, ys)$crit, method = "L-BFGS-B",
               lower = c(-0.999, 1e-8), upper = c(0.999, 100),
               control = list(factr = 1, pgtol = 0, maxit = 1000))
    th <- o$par
    f <- reml(Vb(th), blocks, X, ys)
    done <- max(abs(f$b - b)) < 1e-11
    b <- f$b
    if (done) break
  }
  list(b = f$b, se = sqrt(diag(f$cov)), parms = c("AR(1)" = th[1], Scale = th[2]), crit = f$crit)
}

put <- function(model, f) {
  for (k in 1:2) {
    nm <- c("Intercept", "x")[k]
    add(model, "estimate", nm, f$b[k]); add(model, "stderr", nm, f$se[k])
  }
  for (nm in names(f$parms)) add(model, "covparm", nm, f$parms[[nm]])
  add(model, "m2rlpl", "", f$crit)
}

rates <- read.csv(file.path(data_dir, "beta_rates.csv"))
put("beta_user", pl_intercept(rates, rates$s, plogis, function(e) plogis(e) * (1 - plogis(e)),
                              function(m) m * (1 - m)))
od <- read.csv(file.path(data_dir, "overdispersed.csv"))
od$y <- od$yn
put("negbin_user", pl_intercept(od, od$site, exp, exp, function(m) m + 0.5 * m^2))
put("negbin_ar1", pl_ar1(od))
write_reference("peltrax_quasi_pl_reference.csv")
