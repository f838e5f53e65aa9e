# Reference values for examples/peltrax_byobs_scales.ovr: a normal, a gamma
# and a Poisson response of each subject sharing one random intercept, the
# distribution taken from the data, so that two distributions have a scale
# of their own (the normal rows' residual variance, the gamma rows'
# dispersion 1/shape). Makes examples/data/joint_scales_re.csv: 50 subjects,
# each with four normal rows (identity link: intercept 1, slope 0.5,
# residual variance 0.3), four gamma rows (log link: intercept 0.4, slope
# -0.3, dispersion 0.2) and four Poisson counts (log link: intercept 0.6,
# slope 0.3) at x from -1 to 1, the random intercept of variance 0.4; kind
# names each row's distribution, inn, ig, ip mark the rows of each and xn,
# xg, xp carry x on them.
#
# Pseudo-likelihood (models "rspl", "mspl"): the linearisation is written
# out. At the current fixed effects b and random intercepts u each row gets
# the pseudo-response z = eta + (y - mu) / mu' of its own distribution and
# link; its variance is the normal rows' scale phi_n, the gamma rows' scale
# phi_g (phi_g mu^2 / mu'^2 with the log link) and 1 / mu for the counts.
# The linear mixed model of z, V = diag(variances) + s2 J per subject in
# closed form, gives s2, phi_n and phi_g by minimising -2 log L (with
# log|X'V^-1 X| added for RSPL) with nlminb, b by generalised least squares
# and u as the BLUP; repeated until b and the parameters move by less than
# 1e-11. Standard errors: the root of the diagonal of (X'V^-1 X)^-1. The
# written-out criterion is checked against nlme::lme with varIdent by
# distribution on the normal and gamma rows alone (where both pseudo-data
# variances are constant scales), at the fixed point of that subset.
#
# Laplace and adaptive quadrature with five points (models "laplace",
# "quad5"): -2 log L with the intercepts integrated out, written out (each
# subject's mode by Newton's method, the curvature there, statmod's
# Gauss-Hermite nodes); nlminb finds the optimum, Newton steps on numDeriv's
# derivatives polish it, standard errors from numDeriv's Hessian (the
# covariance is twice its inverse), and the gradient at the start point of
# the Laplace criterion by numDeriv ("laplace_start" gradient rows).
#
# Run from the repository root on a development machine (CI never runs R):
#   Rscript examples/tests/reference/peltrax_byobs_scales_reference.R
suppressMessages({ library(nlme); library(statmod); library(numDeriv) })
options(digits = 17)

set.seed(20261220)
S <- 50; m <- 4
x1 <- round(seq(-1, 1, length.out = m), 6)
u0 <- rnorm(S, 0, sqrt(0.4))
d <- do.call(rbind, lapply(1:S, function(i) {
  yn <- round(1 + 0.5 * x1 + u0[i] + rnorm(m, 0, sqrt(0.3)), 6)
  yg <- round(rgamma(m, shape = 1 / 0.2, scale = 0.2 * exp(0.4 - 0.3 * x1 + u0[i])), 6)
  yp <- rpois(m, exp(0.6 + 0.3 * x1 + u0[i]))
  data.frame(s = i, kind = rep(c("Normal", "Gamma", "Poisson"), each = m), x = rep(x1, 3), y = c(yn, yg, yp))
}))
d$inn <- as.numeric(d$kind == "Normal")
d$ig <- as.numeric(d$kind == "Gamma")
d$ip <- as.numeric(d$kind == "Poisson")
d$xn <- d$x * d$inn; d$xg <- d$x * d$ig; d$xp <- d$x * d$ip
write.csv(d, "examples/data/joint_scales_re.csv", row.names = FALSE, quote = FALSE)

names_b <- c("inn", "ig", "ip", "xn", "xg", "xp")
out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) out[nrow(out) + 1, ] <<- list(model, quantity, name, value)

# ---- Pseudo-likelihood -------------------------------------------------------------------
# The linear mixed model of the pseudo-data of the rows `use`, per subject
# V = diag(dg) + s2 J; with a = 1 / dg, V^-1 = diag(a) - s2 a a' / (1 + s2 sum a).
lmm <- function(s2, phin, phig, z, vz, data, X, restricted) {
  groups <- split(seq_len(nrow(data)), data$s)
  p <- ncol(X)
  A <- matrix(0, p, p); cv <- rep(0, p); logdet <- 0; parts <- list()
  for (k in seq_along(groups)) {
    g <- groups[[k]]
    dg <- ifelse(data$kind[g] == "Normal", phin, ifelse(data$kind[g] == "Gamma", phig, vz[g]))
    a <- 1 / dg; t <- 1 + s2 * sum(a)
    Xg <- X[g, , drop = FALSE]; Xa <- colSums(Xg * a)
    A <- A + t(Xg) %*% (Xg * a) - s2 * outer(Xa, Xa) / t
    cv <- cv + colSums(Xg * a * z[g]) - s2 * Xa * sum(a * z[g]) / t
    logdet <- logdet + sum(log(dg)) + log(t)
    parts[[k]] <- list(a = a, t = t, g = g)
  }
  b <- as.vector(solve(A, cv))
  q <- 0; u <- numeric(length(groups))
  for (k in seq_along(groups)) {
    g <- parts[[k]]$g; a <- parts[[k]]$a; t <- parts[[k]]$t
    r <- z[g] - as.vector(X[g, , drop = FALSE] %*% b)
    ar <- a * r
    q <- q + sum(r * ar) - s2 * sum(ar)^2 / t
    u[k] <- s2 * sum(ar) / t
  }
  crit <- logdet + q + if (restricted) as.numeric(determinant(A)$modulus) else 0
  list(crit = crit, b = b, cov = solve(A), u = u)
}

# The fixed point of the linearisation on `data` (subject numbers 1..S).
pseudo_fit <- function(data, restricted) {
  X <- as.matrix(data[, names_b[colSums(abs(data[, names_b])) > 0]])
  nrm <- data$kind == "Normal"; gam <- data$kind == "Gamma"
  b <- rep(0, ncol(X)); u <- rep(0, S); th <- c(0.3, 0.5, 0.5)
  b[colnames(X) == "inn"] <- mean(data$y[nrm])
  if ("ig" %in% colnames(X)) b[colnames(X) == "ig"] <- log(mean(data$y[gam]))
  if ("ip" %in% colnames(X)) b[colnames(X) == "ip"] <- log(mean(data$y[data$kind == "Poisson"]))
  for (it in 1:500) {
    eta <- as.vector(X %*% b) + u[data$s]
    mu <- ifelse(nrm, eta, exp(eta))
    dmu <- ifelse(nrm, 1, mu)
    z <- eta + (data$y - mu) / dmu
    vz <- 1 / mu  # the counts' pseudo-variance (used on the Poisson rows only)
    o <- nlminb(th, function(p) lmm(p[1], p[2], p[3], z, vz, data, X, restricted)$crit,
                lower = c(0, 1e-8, 1e-8),
                control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 4000, iter.max = 2000))
    f <- lmm(o$par[1], o$par[2], o$par[3], z, vz, data, X, restricted)
    moved <- max(abs(f$b - b), abs(o$par - th))
    b <- f$b; th <- o$par; u <- f$u
    if (moved < 1e-11) break
  }
  stopifnot(moved < 1e-10)
  list(b = setNames(b, colnames(X)), th = th, se = setNames(sqrt(diag(f$cov)), colnames(X)), z = z, X = X)
}

# The written-out criterion against nlme on the normal and gamma rows: the
# pseudo-data at the subset's fixed point fitted by lme with a residual
# variance per distribution.
ng <- d[d$kind != "Poisson", ]
for (restricted in c(TRUE, FALSE)) {
  f <- pseudo_fit(ng, restricted)
  pd <- data.frame(z = f$z, f$X, s = factor(ng$s), kind = factor(ng$kind, levels = c("Normal", "Gamma")))
  e <- lme(z ~ 0 + inn + ig + xn + xg, random = ~ 1 | s, weights = varIdent(form = ~ 1 | kind), data = pd,
           method = if (restricted) "REML" else "ML",
           control = lmeControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, maxIter = 500, niterEM = 200))
  ratio <- coef(e$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  th <- c(as.numeric(getVarCov(e)), e$sigma^2 * ratio[["Normal"]]^2, e$sigma^2 * ratio[["Gamma"]]^2)
  stopifnot(max(abs(th - f$th) / f$th) < 1e-5, max(abs(fixef(e) - f$b[names(fixef(e))])) < 1e-6)
}

for (model in c("rspl", "mspl")) {
  f <- pseudo_fit(d, model == "rspl")
  for (n in names_b) { add(model, "estimate", n, f$b[[n]]); add(model, "stderr", n, f$se[[n]]) }
  add(model, "estimate", "Intercept", f$th[1])
  add(model, "estimate", "Scale (Normal)", f$th[2])
  add(model, "estimate", "Scale (Gamma)", f$th[3])
}

# ---- Laplace and adaptive quadrature -----------------------------------------------------
X <- as.matrix(d[, names_b])
kind <- d$kind
ll <- function(y, eta, k, phin, phig) ifelse(k == "Normal", dnorm(y, eta, sqrt(phin), log = TRUE),
  ifelse(k == "Gamma", dgamma(y, shape = 1 / phig, scale = exp(eta) * phig, log = TRUE),
         dpois(y, exp(eta), log = TRUE)))
d1 <- function(y, eta, k, phin, phig) ifelse(k == "Normal", (y - eta) / phin,
  ifelse(k == "Gamma", (y / exp(eta) - 1) / phig, y - exp(eta)))
d2 <- function(y, eta, k, phin, phig) ifelse(k == "Normal", -1 / phin,
  ifelse(k == "Gamma", -y / exp(eta) / phig, -exp(eta)))
rows <- split(seq_len(nrow(d)), d$s)
neg2ll <- function(theta, points) {
  b <- theta[1:6]; s2 <- theta[7]; phin <- theta[8]; phig <- theta[9]
  if (any(!is.finite(theta)) || s2 <= 0 || phin <= 0 || phig <= 0) return(Inf)
  gq <- if (points > 1) gauss.quad(points, "hermite") else NULL
  fixed <- as.vector(X %*% b)
  total <- 0
  for (i in rows) {
    f <- fixed[i]; y <- d$y[i]; k <- kind[i]
    h <- function(v) -sum(ll(y, f + v, k, phin, phig)) + v^2 / (2 * s2)
    v <- 0
    for (it in 1:200) {
      g <- -sum(d1(y, f + v, k, phin, phig)) + v / s2
      H <- -sum(d2(y, f + v, k, phin, phig)) + 1 / s2
      step <- g / H
      v <- v - step
      if (abs(step) < 1e-14) break
    }
    H <- -sum(d2(y, f + v, k, phin, phig)) + 1 / s2
    if (points == 1) {
      total <- total + h(v) + 0.5 * log(s2) + 0.5 * log(H)
    } else {
      sc <- sqrt(2 / H)
      vals <- sapply(seq_len(points), function(j) -h(v + sc * gq$nodes[j]) + gq$nodes[j]^2) + log(gq$weights)
      mx <- max(vals)
      total <- total - (mx + log(sum(exp(vals - mx)))) - log(sc) + 0.5 * log(2 * pi * s2)
    }
  }
  2 * total
}
labels <- c(names_b, "Intercept", "Scale (Normal)", "Scale (Gamma)")
start <- c(0.9, 0.3, 0.5, 0.5, -0.3, 0.3, 0.5, 0.4, 0.3)
# The gradient of the Laplace criterion at an arbitrary point.
gs <- grad(function(t) neg2ll(t, 1), start)
add("laplace_start", "neg2loglik", "", neg2ll(start, 1))
for (j in 1:9) add("laplace_start", "gradient", labels[j], gs[j])
for (points in c(1, 5)) {
  model <- if (points == 1) "laplace" else "quad5"
  f <- function(t) neg2ll(t, points)
  fit <- nlminb(start, f, lower = c(rep(-Inf, 6), 1e-6, 1e-6, 1e-6),
                control = list(eval.max = 4000, iter.max = 2000, rel.tol = 1e-14))
  t <- fit$par
  for (k in 1:3) t <- t - solve(hessian(f, t), grad(f, t))
  se <- sqrt(diag(2 * solve(hessian(f, t))))
  add(model, "neg2loglik", "", f(t))
  for (j in 1:9) { add(model, "estimate", labels[j], t[j]); add(model, "stderr", labels[j], se[j]) }
  add(model, "gradient", "max", max(abs(grad(f, t))))
}
write.csv(out, "examples/tests/reference/peltrax_byobs_scales_reference.csv", row.names = FALSE, quote = FALSE)
print(out, digits = 15)
