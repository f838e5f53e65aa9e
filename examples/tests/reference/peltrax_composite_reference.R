# Reference values of the pairwise composite likelihood fit (METHOD=COMPOSITE)
# computed from first principles: every pair of rows (i < j, all subjects)
# contributes the normal log likelihood of d = e_i - e_j, the difference of
# the two rows' standardised pseudo-residuals e = (y* - x'b) / s, with
# variance v = w'Gw + 2 (same subject, w = z_i/s_i - z_j/s_j) or
# z_i'Gz_i/s_i^2 + z_j'Gz_j/s_j^2 + 2 (different subjects).
#   -2 CL = sum (d^2/v + log v) + N log(2 pi)                (no scale)
#   -2 CL = sum log v + N (1 + log(2 pi) + log phi), phi = sum(d^2/v)/N  (profiled)
# The fixed effects and random-effects solutions are the generalised least
# squares fit of the pseudo-data at the composite estimate of G; the
# pseudo-data of a non-normal response are formed about them, and the
# outer iteration runs to the fixed point.
# Run: Rscript peltrax_composite_reference.R  (writes the CSV beside it)
suppressMessages(library(numDeriv))
here <- function() {
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f)) dirname(normalizePath(f)) else "."
}
data_dir <- file.path(here(), "..", "..", "data")

pairs_of <- function(n) { p <- which(upper.tri(diag(n)), arr.ind = TRUE); p[order(p[, 1], p[, 2]), ] }

# theta: G in packed lower order (g11, g21, g22, ...) for q columns.
g_of <- function(theta, q) {
  G <- matrix(0, q, q); k <- 1
  for (i in 1:q) for (j in 1:i) { G[i, j] <- G[j, i] <- theta[k]; k <- k + 1 }
  G
}

composite <- function(theta, e, Z, s, subj, P, profiled, q) {
  G <- g_of(theta, q)
  Zs <- Z / s
  zi <- Zs[P[, 1], , drop = FALSE]; zj <- Zs[P[, 2], , drop = FALSE]
  same <- subj[P[, 1]] == subj[P[, 2]]
  w <- zi - zj
  qf <- function(A) rowSums((A %*% G) * A)
  v <- ifelse(same, qf(w), qf(zi) + qf(zj)) + 2
  d <- e[P[, 1]] - e[P[, 2]]
  N <- nrow(P)
  if (profiled) {
    phi <- sum(d^2 / v) / N
    list(obj = sum(log(v)) + N * (1 + log(2 * pi) + log(phi)), phi = phi, N = N)
  } else list(obj = sum(d^2 / v + log(v)) + N * log(2 * pi), phi = 1, N = N)
}

gls <- function(X, Z, ystar, s, G, subj) {
  V <- Z %*% G %*% t(Z) + diag(s^2)
  Vi <- solve(V)
  b <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% ystar)
  u <- G %*% t(Z) %*% Vi %*% (ystar - X %*% b)
  list(b = drop(b), u = drop(u))
}

# Z for q random effects per subject laid out over all subjects' columns.
block_z <- function(Zq, subj) {
  lev <- unique(subj); q <- ncol(Zq)
  Z <- matrix(0, nrow(Zq), q * length(lev))
  for (k in seq_along(lev)) { r <- subj == lev[k]; Z[r, (k - 1) * q + 1:q] <- Zq[r, ] }
  Z
}

fit <- function(y, n, X, Zq, subj, family, theta0, lower, profiled, maxndiff = Inf) {
  q <- ncol(Zq); Z <- block_z(Zq, subj); P <- pairs_of(length(y))
  # MAXNDIFF=: the second row of a pair is one of the first maxndiff rows of
  # its subject (rows in data order, subjects one after the other).
  within <- ave(seq_along(subj), subj, FUN = seq_along) - 1
  P <- P[within[P[, 2]] < maxndiff, , drop = FALSE]
  b <- rep(0, ncol(X)); u <- rep(0, ncol(Z)); theta <- theta0
  if (family == "binomial") b[1] <- qlogis(sum(y) / sum(n))
  polish <- FALSE; settled <- 0
  for (it in 1:300) {
    eta <- drop(X %*% b + Z %*% u)
    if (family == "normal") { ystar <- y; s <- rep(1, length(y)) }
    else { mu <- plogis(eta); sl <- mu * (1 - mu)
           ystar <- (y / n - mu) / sl + eta; s <- sqrt(mu * (1 - mu) / n) / sl }
    e <- (ystar - drop(X %*% b)) / s
    f <- function(t) composite(t, e, Zq, s, subj, P, profiled, q)$obj
    o <- nlminb(theta, f, gradient = function(t) grad(f, t), lower = lower, control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 2000, iter.max = 1000))
    # Once the iterations have settled, Newton steps on numerical
    # derivatives take the minimum beyond the optimiser's own tolerance.
    if (polish) for (k in 1:3) {
      h <- hessian(f, o$par); g <- grad(f, o$par)
      step <- solve(h, g)
      if (all(is.finite(step)) && all(o$par - step >= lower)) o$par <- o$par - step
    }
    G <- kronecker(diag(length(unique(subj))), g_of(o$par, q))
    if (profiled) G_abs <- G else G_abs <- G
    r <- gls(X, Z, ystar, s, G, subj)
    change <- max(abs(c(o$par - theta, r$b - b)) / pmax(abs(c(theta, b)), 1e-8))
    theta <- o$par; b <- r$b; u <- r$u
    if (it > 2 && change < 1e-7) polish <- TRUE
    if (polish) settled <- settled + 1
    if (settled > 4) break
  }
  # The pseudo-data about the final solutions, and the composite there.
  eta <- drop(X %*% b + Z %*% u)
  if (family == "normal") { ystar <- y; s <- rep(1, length(y)) } else {
    mu <- plogis(eta); sl <- mu * (1 - mu)
    ystar <- (y / n - mu) / sl + eta; s <- sqrt(mu * (1 - mu) / n) / sl }
  e <- (ystar - drop(X %*% b)) / s
  cl <- composite(theta, e, Zq, s, subj, P, profiled, q)
  g <- grad(function(t) composite(t, e, Zq, s, subj, P, profiled, q)$obj, theta)
  # Every G-side parameter at 0 (COVTEST ZEROG) with the fixed effects and
  # pseudo-data of the fit.
  zero <- composite(0 * theta, e, Zq, s, subj, P, profiled, q)$obj
  # Likelihood-ratio limits of a single parameter (CL(TYPE=ELR)): where the
  # composite objective about the final pseudo-data rises by the 95%
  # chi-square quantile.
  limits <- c(NA, NA)
  if (length(theta) == 1 && !profiled) {
    rise <- function(t) composite(t, e, Zq, s, subj, P, profiled, q)$obj - cl$obj - qchisq(0.95, 1)
    limits <- c(uniroot(rise, c(1e-8, theta), tol = 1e-13)$root, uniroot(rise, c(theta, 20 * theta), tol = 1e-13)$root)
  }
  list(theta = theta, b = b, obj = cl$obj, phi = cl$phi, N = cl$N, grad = g, iterations = it, zero = zero,
       limits = limits)
}

rows <- list()
put <- function(case, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = case, quantity = name, name = "", value = unname(value))
report <- function(case, r, names_b) {
  for (k in seq_along(r$theta)) {
    put(case, paste0("theta", k), r$theta[k])
    put(case, paste0("covparm", k), r$theta[k] * r$phi)
  }
  put(case, "residual", r$phi)
  for (k in seq_along(r$b)) put(case, names_b[k], r$b[k])
  put(case, "objective", r$obj); put(case, "pairs", r$N); put(case, "zerog", r$zero)
  for (k in seq_along(r$grad)) put(case, paste0("grad", k), r$grad[k])
  if (!is.na(r$limits[1])) { put(case, "elr_lower", r$limits[1]); put(case, "elr_upper", r$limits[2]) }
}

sl <- read.csv(file.path(data_dir, "sleepstudy.csv"))
sl <- sl[order(sl$Subject, sl$Days), ]
X <- cbind(1, sl$Days)
r1 <- fit(sl$Reaction, 1, X, cbind(rep(1, nrow(sl))), sl$Subject, "normal", 1, 0, TRUE)
report("sleep_intercept", r1, c("b0", "b1"))
r2 <- fit(sl$Reaction, 1, X, cbind(1, sl$Days), sl$Subject, "normal", c(1, 0, 0.1), c(0, -Inf, 0), TRUE)
report("sleep_un", r2, c("b0", "b1"))

cb <- read.csv(file.path(data_dir, "cbpp.csv"))
cb <- cb[order(cb$herd, cb$period), ]
Xc <- cbind(1, cb$period == 1, cb$period == 2, cb$period == 3)  # the last period is the reference
r3 <- fit(cb$incidence, cb$size, Xc, cbind(rep(1, nrow(cb))), cb$herd, "binomial", 0.5, 0, FALSE)
report("cbpp_binomial", r3, c("b0", "b1", "b2", "b3"))
r4 <- fit(cb$incidence, cb$size, Xc, cbind(rep(1, nrow(cb))), cb$herd, "binomial", 0.5, 0, FALSE, maxndiff = 2)
report("cbpp_maxndiff2", r4, c("b0", "b1", "b2", "b3"))

# A random intercept per subject and an AR(1) residual within subject
# (positions in data order), the scale profiled: theta = (g, rho) relative
# to phi; a pair's variance is its G part plus r_ii + r_jj - 2 r_ij with
# r = 1 on the diagonal and rho^|position difference| within one subject.
composite_ar <- function(theta, e, subj, pos, P) {
  g <- theta[1]; rho <- theta[2]
  same <- subj[P[, 1]] == subj[P[, 2]]
  v <- ifelse(same, 2 - 2 * rho^abs(pos[P[, 1]] - pos[P[, 2]]), 2 * g + 2)
  d <- e[P[, 1]] - e[P[, 2]]
  N <- nrow(P); phi <- sum(d^2 / v) / N
  list(obj = sum(log(v)) + N * (1 + log(2 * pi) + log(phi)), phi = phi, N = N)
}
# MAXLAG=: only the pairs whose positions lie at most maxlag apart (rows of
# two subjects too, each at its position within its own subject).
fit_ar <- function(y, X, subj, maxlag = Inf) {
  P <- pairs_of(length(y))
  pos <- ave(seq_along(subj), subj, FUN = seq_along) - 1
  P <- P[abs(pos[P[, 1]] - pos[P[, 2]]) <= maxlag, , drop = FALSE]
  Z <- block_z(cbind(rep(1, length(y))), subj)
  b <- drop(solve(crossprod(X), crossprod(X, y))); theta <- c(1, 0.5)
  for (it in 1:200) {
    e <- y - drop(X %*% b)
    f <- function(t) composite_ar(t, e, subj, pos, P)$obj
    o <- nlminb(theta, f, lower = c(0, -0.999), upper = c(Inf, 0.999),
                control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 2000, iter.max = 1000))
    for (k in 1:3) {
      step <- solve(hessian(f, o$par), grad(f, o$par))
      if (all(is.finite(step))) o$par <- o$par - step
    }
    rho <- o$par[2]
    R <- matrix(0, length(y), length(y))
    for (s in unique(subj)) { r <- which(subj == s); R[r, r] <- rho^abs(outer(pos[r], pos[r], "-")) }
    V <- o$par[1] * Z %*% t(Z) + R
    Vi <- solve(V)
    nb <- drop(solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% y))
    change <- max(abs(c(o$par - theta, nb - b)) / pmax(abs(c(theta, b)), 1e-8))
    theta <- o$par; b <- nb
    if (change < 1e-12) break
  }
  e <- y - drop(X %*% b)
  cl <- composite_ar(theta, e, subj, pos, P)
  list(theta = theta, b = b, obj = cl$obj, phi = cl$phi, N = cl$N)
}
r5 <- fit_ar(sl$Reaction, X, sl$Subject)
put("sleep_ar1", "covparm1", r5$theta[1] * r5$phi)
put("sleep_ar1", "rho", r5$theta[2])
put("sleep_ar1", "residual", r5$phi)
put("sleep_ar1", "b0", r5$b[1]); put("sleep_ar1", "b1", r5$b[2])
put("sleep_ar1", "objective", r5$obj); put("sleep_ar1", "pairs", r5$N)
r6 <- fit_ar(sl$Reaction, X, sl$Subject, maxlag = 2)
put("sleep_ar1_maxlag2", "covparm1", r6$theta[1] * r6$phi)
put("sleep_ar1_maxlag2", "rho", r6$theta[2])
put("sleep_ar1_maxlag2", "residual", r6$phi)
put("sleep_ar1_maxlag2", "b0", r6$b[1]); put("sleep_ar1_maxlag2", "b1", r6$b[2])
put("sleep_ar1_maxlag2", "objective", r6$obj); put("sleep_ar1_maxlag2", "pairs", r6$N)

out <- do.call(rbind, rows)
out$value <- sprintf("%.15g", out$value)
write.csv(out, file.path(here(), "peltrax_composite_reference.csv"), row.names = FALSE)
print(out, digits = 12, row.names = FALSE)
