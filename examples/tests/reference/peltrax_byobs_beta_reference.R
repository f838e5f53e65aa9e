# Reference values for the last step of examples/peltrax_byobs_scales.ovr: a
# normal and a beta response of each subject sharing one random intercept,
# the distribution taken from the data, fitted by pseudo-likelihood (RSPL).
# Makes examples/data/joint_beta.csv: 50 subjects, each with four normal rows
# (identity link: intercept 1, slope 0.5, residual variance 0.3) and four
# beta rows (logit link: intercept -0.2, slope 0.6, precision 1 + phi = 9)
# at x from -1 to 1, the random intercept of variance 0.3; kind names each
# row's distribution, inn and ib mark the rows of each and xn, xb carry x
# on them.
#
# The linearisation is written out: at the current fixed effects b and
# random intercepts u each row gets the pseudo-response z = eta + (y - mu) /
# mu' of its own distribution and link; its variance is the normal rows'
# scale phi_n and, for the beta rows, mu (1 - mu) / (1 + phi_b) / mu'^2 =
# 1 / (mu (1 - mu) (1 + phi_b)) under the logit link. The linear mixed model
# of z, V = diag(variances) + s2 J per subject in closed form, gives s2,
# phi_n and phi_b by minimising -2 log L with log|X'V^-1 X| added (RSPL) with
# nlminb, b by generalised least squares and u as the BLUP; repeated until b
# and the parameters move by less than 1e-11, then again with nlminb's
# optimum polished by Newton steps on numDeriv's derivatives until they
# move by less than 1e-9. Standard errors of b: the
# root of the diagonal of (X'V^-1 X)^-1; of the covariance parameters, from
# twice the inverse of numDeriv's Hessian of the criterion at the end.
#
# Run from the repository root on a development machine (CI never runs R):
#   Rscript examples/tests/reference/peltrax_byobs_beta_reference.R
suppressMessages(library(numDeriv))
options(digits = 17)
set.seed(20261221)
S <- 50; m <- 4
x1 <- round(seq(-1, 1, length.out = m), 6)
u0 <- rnorm(S, 0, sqrt(0.3))
d <- do.call(rbind, lapply(1:S, function(i) {
  yn <- round(1 + 0.5 * x1 + u0[i] + rnorm(m, 0, sqrt(0.3)), 6)
  mb <- plogis(-0.2 + 0.6 * x1 + u0[i])
  yb <- round(rbeta(m, mb * 9, (1 - mb) * 9), 6)
  data.frame(s = i, kind = rep(c("Normal", "Beta"), each = m), x = rep(x1, 2), y = c(yn, yb))
}))
stopifnot(all(d$y[d$kind == "Beta"] > 0 & d$y[d$kind == "Beta"] < 1))
d$inn <- as.numeric(d$kind == "Normal")
d$ib <- as.numeric(d$kind == "Beta")
d$xn <- d$x * d$inn; d$xb <- d$x * d$ib
write.csv(d, "examples/data/joint_beta.csv", row.names = FALSE, quote = FALSE)

X <- as.matrix(d[, c("inn", "ib", "xn", "xb")])
nrm <- d$kind == "Normal"
groups <- split(seq_len(nrow(d)), d$s)
lmm <- function(s2, phin, phib, z, mu) {
  A <- matrix(0, 4, 4); cv <- rep(0, 4); logdet <- 0; parts <- list()
  for (k in seq_along(groups)) {
    g <- groups[[k]]
    dg <- ifelse(nrm[g], phin, 1 / (mu[g] * (1 - mu[g]) * (1 + phib)))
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
  list(crit = logdet + q + as.numeric(determinant(A)$modulus), b = b, cov = solve(A), u = u)
}

b <- c(mean(d$y[nrm]), qlogis(mean(d$y[!nrm])), 0, 0)
u <- rep(0, S); th <- c(0.3, 0.5, 5)
# One pass of the linearisation: the pseudo-data at b and u, the parameters
# by nlminb from th, polished by Newton steps on numDeriv's derivatives when
# asked.
step <- function(polish) {
  eta <- as.vector(X %*% b) + u[d$s]
  mu <<- ifelse(nrm, eta, plogis(eta))
  dmu <- ifelse(nrm, 1, mu * (1 - mu))
  z <<- eta + (d$y - mu) / dmu
  crit <<- function(p) lmm(p[1], p[2], p[3], z, mu)$crit
  p <- nlminb(th, crit, lower = c(0, 1e-8, 1e-8),
              control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 4000, iter.max = 2000))$par
  if (polish) for (k in 1:2) p <- p - solve(hessian(crit, p), grad(crit, p))
  f <- lmm(p[1], p[2], p[3], z, mu)
  moved <- max(abs(f$b - b), abs(p - th))
  b <<- f$b; th <<- p; u <<- f$u
  list(f = f, moved = moved)
}
for (it in 1:500) if ((s <- step(FALSE))$moved < 1e-11) break
stopifnot(s$moved < 1e-10)
for (it in 1:30) if ((s <- step(TRUE))$moved < 1e-9) break
stopifnot(s$moved < 1e-8)
f <- s$f
out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(quantity, name, value) out[nrow(out) + 1, ] <<- list("rspl_beta", quantity, name, value)
se <- sqrt(diag(f$cov))
for (j in 1:4) { add("estimate", colnames(X)[j], b[j]); add("stderr", colnames(X)[j], se[j]) }
add("estimate", "Intercept", th[1])
add("estimate", "Scale (Normal)", th[2])
add("estimate", "Scale (Beta)", th[3])
# The covariance parameters' standard errors: twice the inverse Hessian of
# the criterion (-2 log L of the pseudo-data) at the fixed point.
se_th <- sqrt(diag(2 * solve(hessian(crit, th))))
add("stderr", "Intercept", se_th[1])
add("stderr", "Scale (Normal)", se_th[2])
add("stderr", "Scale (Beta)", se_th[3])
write.csv(out, "examples/tests/reference/peltrax_byobs_beta_reference.csv", row.names = FALSE, quote = FALSE)
print(out, digits = 15)
