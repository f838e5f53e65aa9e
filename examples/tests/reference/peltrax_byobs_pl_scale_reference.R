# Reference values for the pseudo-likelihood fit of a normal and a Poisson
# response taken from the data (examples/peltrax_byobs_pl.ovr, steps 5 and
# 6): each subject's four normal rows (identity link) and four counts (log
# link) share one random intercept (examples/data/joint.csv). The
# linearisation is written out: at the current fixed effects b and random
# intercepts u each row gets the pseudo-response z = eta + (y - mu) / mu' of
# its own distribution and link; the normal rows' variance is the scale phi,
# the counts' 1 / mu, the scale belonging to the normal rows only. The linear
# mixed model of z has per subject V = diag(variances) + s2 J, written out
# in closed form; s2 and phi minimise -2 log L with log|X'V^-1 X| added
# (restricted, RSPL) by nlminb, b by generalised least squares and u as
# s2 1'V^-1 (z - X b), repeated until b, s2 and phi move by less than 1e-11.
# Standard errors: sqrt of the diagonal of (X'V^-1 X)^-1 at the end. Run on
# a development machine:
#   Rscript examples/tests/reference/peltrax_byobs_pl_scale_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "joint.csv"))
nrm <- d$code == 1
X <- cbind(inorm = d$inorm, ipois = d$ipois, xn = d$xn, xp = d$xp)
groups <- split(seq_len(nrow(d)), d$s)

# With a = 1 / diag: V^-1 = diag(a) - s2 a a' / (1 + s2 sum a).
lmm <- function(s2, phi, z, vz) {
  A <- matrix(0, 4, 4); cv <- rep(0, 4); logdet <- 0; parts <- list()
  for (k in seq_along(groups)) {
    g <- groups[[k]]
    dg <- ifelse(nrm[g], phi, vz[g]); a <- 1 / dg; t <- 1 + s2 * sum(a)
    Xg <- X[g, , drop = FALSE]; Xa <- colSums(Xg * a)
    A <- A + t(Xg) %*% (Xg * a) - s2 * outer(Xa, Xa) / t
    cv <- cv + colSums(Xg * a * z[g]) - s2 * Xa * sum(a * z[g]) / t
    logdet <- logdet + sum(log(dg)) + log(t)
    parts[[k]] <- list(a = a, t = t)
  }
  b <- as.vector(solve(A, cv))
  q <- 0; u <- numeric(length(groups))
  for (k in seq_along(groups)) {
    g <- groups[[k]]; a <- parts[[k]]$a; t <- parts[[k]]$t
    r <- z[g] - as.vector(X[g, , drop = FALSE] %*% b)
    ar <- a * r
    q <- q + sum(r * ar) - s2 * sum(ar)^2 / t
    u[k] <- s2 * sum(ar) / t
  }
  list(crit = logdet + q + as.numeric(determinant(A)$modulus), b = b, cov = solve(A), u = u)
}

b <- c(coef(lm(y ~ x, data = d[nrm, ]))[1], coef(glm(y ~ x, family = poisson, data = d[!nrm, ]))[1],
       coef(lm(y ~ x, data = d[nrm, ]))[2], coef(glm(y ~ x, family = poisson, data = d[!nrm, ]))[2])
u <- rep(0, length(groups)); th <- c(0.3, 0.5)
for (it in 1:500) {
  eta <- as.vector(X %*% b) + u[d$s]
  mu <- ifelse(nrm, eta, exp(eta))
  dmu <- ifelse(nrm, 1, mu)
  z <- eta + (d$y - mu) / dmu
  vz <- ifelse(nrm, 1, mu) / dmu^2
  o <- nlminb(th, function(p) lmm(p[1], p[2], z, vz)$crit, lower = c(0, 1e-8),
              control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 2000, iter.max = 1000))
  f <- lmm(o$par[1], o$par[2], z, vz)
  moved <- max(abs(f$b - b), abs(o$par - th))
  b <- f$b; th <- o$par; u <- f$u
  if (moved < 1e-11) break
}
stopifnot(moved < 1e-10)
rows <- list()
add <- function(quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = "rspl_scale", quantity = quantity, name = name, value = value)
se <- sqrt(diag(f$cov))
for (j in 1:4) {
  add("estimate", colnames(X)[j], b[j])
  add("stderr", colnames(X)[j], se[j])
}
add("estimate", "Intercept", th[1])
add("estimate", "Residual", th[2])
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_byobs_pl_scale_reference.csv"), row.names = FALSE,
          quote = FALSE)
