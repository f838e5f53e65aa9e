# Reference values for the restricted pseudo-likelihood fit of the negative
# binomial counts yn of examples/data/scaled.csv (log link) with an R-side
# AR(1) or CS structure over each subject's six rows in data order and the
# negative binomial scale k. The linearisation is written out: at the fixed
# effects b each row gets z = eta + (y - mu) / mu with variance
# u = 1 / mu + k, and R of a subject is D C D, D = diag(sqrt(u)), C the
# AR(1) correlation (rho^|i-j|) or, for CS, c J + I (c added to every
# element of the identity). The
# covariance parameters minimise -2 log L with log|X'R^-1 X| added (REML),
# b by generalised least squares, repeated until nothing moves by 1e-11.
# The standard errors of the covariance parameters are the roots of the
# diagonal of 2 H^-1, H the Hessian of that criterion (numDeriv) at the
# last pseudo-data. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_negbin_rside_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
library(numDeriv)
d <- read.csv(file.path(data_dir, "scaled.csv"))
X <- cbind(1, d$x)
groups <- split(seq_len(nrow(d)), d$s)

corr <- function(type, r, m) {
  if (type == "ar1") return(r^abs(outer(1:m, 1:m, "-")))
  matrix(r, m, m) + diag(m)
}
crit <- function(type, th, z, mu) {
  A <- matrix(0, 2, 2); cv <- rep(0, 2); ld <- 0; fac <- list()
  for (k in seq_along(groups)) {
    g <- groups[[k]]
    s <- sqrt(1 / mu[g] + th[2])
    R <- outer(s, s) * corr(type, th[1], length(g))
    Ri <- solve(R)
    A <- A + t(X[g, ]) %*% Ri %*% X[g, ]
    cv <- cv + t(X[g, ]) %*% Ri %*% z[g]
    ld <- ld + as.numeric(determinant(R)$modulus)
    fac[[k]] <- Ri
  }
  b <- as.vector(solve(A, cv))
  q <- 0
  for (k in seq_along(groups)) {
    g <- groups[[k]]; r <- z[g] - as.vector(X[g, ] %*% b)
    q <- q + sum(r * (fac[[k]] %*% r))
  }
  list(value = ld + q + as.numeric(determinant(A)$modulus), b = b)
}

rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
for (type in c("ar1", "cs")) {
  b <- coef(glm(yn ~ x, family = poisson, data = d)); th <- c(0.1, 0.5)
  for (it in 1:500) {
    eta <- as.vector(X %*% b); mu <- exp(eta)
    z <- eta + (d$yn - mu) / mu
    o <- nlminb(th, function(p) crit(type, p, z, mu)$value, lower = c(-0.19, 1e-8), upper = c(if (type == "ar1") 0.999 else Inf, Inf),
                control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 2000, iter.max = 1000))
    f <- crit(type, o$par, z, mu)
    moved <- max(abs(f$b - b), abs(o$par - th))
    b <- f$b; th <- o$par
    if (moved < 1e-11) break
  }
  stopifnot(moved < 1e-10)
  H <- hessian(function(p) crit(type, p, z, mu)$value, th)
  se <- sqrt(diag(2 * solve(H)))
  names <- c(if (type == "ar1") "AR(1)" else "CS", "Scale")
  for (j in 1:2) {
    add(type, "estimate", names[j], th[j])
    add(type, "stderr", names[j], se[j])
  }
  add(type, "estimate", "Intercept", b[1])
  add(type, "estimate", "x", b[2])
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_negbin_rside_reference.csv"), row.names = FALSE,
          quote = FALSE)
