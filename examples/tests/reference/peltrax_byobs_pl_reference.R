# Reference values for the pseudo-likelihood fits of a distribution taken
# from the data (examples/peltrax_byobs_pl.ovr): binary outcomes (logit
# link) and Poisson counts (log link) of each subject sharing one random
# intercept (examples/data/joint_bp.csv). The linearisation is written out:
# at the current fixed effects b and random intercepts u each row gets the
# pseudo-response z = eta + (y - mu) / mu'(eta) of its own distribution and
# link, with variance v(mu) / mu'(eta)^2 of its own distribution (neither
# has a scale: the residual variance is held at 1). The linear mixed model of
# z is written out densely: per subject V = diag(v / mu'^2) + s2 J, the
# fixed effects by generalised least squares, the random intercepts
# s2 1'V^-1 (z - X b), and s2 at the minimum (optimize) of -2 log L with
# log|X'V^-1 X| added for the restricted likelihood (RSPL) or without it
# (MSPL); b and u give the next pseudo-data, until the fixed effects and the
# variance move by less than 1e-11. Standard errors: sqrt of the diagonal of
# (X'V^-1 X)^-1 at the end. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_byobs_pl_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "joint_bp.csv"))
bin <- d$kind == "Binary"
X <- cbind(ib = d$ib, ip = d$ip, xb = d$xb, xp = d$xp)

rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)

groups <- split(seq_len(nrow(d)), d$s)

# The linear mixed model of pseudo-data z with variances vz at s2: the
# criterion, the fixed effects, their covariance and the random intercepts.
lmm <- function(s2, z, vz, restricted) {
  A <- matrix(0, 4, 4); c <- rep(0, 4); logdet <- 0
  for (g in groups) {
    V <- diag(vz[g], length(g)) + s2
    Vi <- solve(V)
    logdet <- logdet + as.numeric(determinant(V)$modulus)
    A <- A + t(X[g, ]) %*% Vi %*% X[g, ]
    c <- c + t(X[g, ]) %*% Vi %*% z[g]
  }
  b <- as.vector(solve(A, c))
  q <- 0; u <- numeric(length(groups))
  for (k in seq_along(groups)) {
    g <- groups[[k]]
    Vi <- solve(diag(vz[g], length(g)) + s2)
    r <- z[g] - as.vector(X[g, ] %*% b)
    q <- q + sum(r * (Vi %*% r))
    u[k] <- s2 * sum(Vi %*% r)
  }
  crit <- logdet + q + if (restricted) as.numeric(determinant(A)$modulus) else 0
  list(crit = crit, b = b, cov = solve(A), u = u)
}

pl <- function(restricted) {
  # Start: each distribution's own fit without the random intercept.
  gb <- coef(glm(y ~ x, family = binomial, data = d[bin, ]))
  gp <- coef(glm(y ~ x, family = poisson, data = d[!bin, ]))
  b <- c(gb[1], gp[1], gb[2], gp[2])
  u <- rep(0, length(groups)); s2 <- 0
  for (it in 1:1000) {
    eta <- as.vector(X %*% b) + u[as.integer(d$s)]
    mu <- ifelse(bin, plogis(eta), exp(eta))
    dmu <- ifelse(bin, mu * (1 - mu), mu)
    v <- ifelse(bin, mu * (1 - mu), mu)
    z <- eta + (d$y - mu) / dmu
    vz <- v / dmu^2
    ns2 <- optimize(function(t) lmm(t, z, vz, restricted)$crit, c(0, 5), tol = 1e-15)$minimum
    f <- lmm(ns2, z, vz, restricted)
    moved <- max(abs(f$b - b), abs(ns2 - s2))
    b <- f$b; s2 <- ns2; u <- f$u
    if (moved < 1e-11) break
  }
  stopifnot(moved < 1e-11)
  list(fit = f, b = b, s2 = s2)
}
for (restricted in c(TRUE, FALSE)) {
  r <- pl(restricted)
  model <- if (restricted) "rspl" else "mspl"
  se <- sqrt(diag(r$fit$cov))
  for (j in 1:4) {
    add(model, "estimate", colnames(X)[j], r$b[j])
    add(model, "stderr", colnames(X)[j], se[j])
  }
  add(model, "estimate", "Intercept", r$s2)
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_byobs_pl_reference.csv"), row.names = FALSE,
          quote = FALSE)
