# Reference values for the PELTRAX example of empirical covariances after
# Laplace and quadrature fits (examples/peltrax_inference_integral.ovr). Run
# on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_integral_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value: the model "laplace" or "quad7"; the
# quantity "fit" (-2 log L and the estimates), "model" (the model-based
# covariance), CR0 (the plain sandwich), DF (times d/(d - 1) for d herds) or
# MBN (the small-sample correction); the name "se:<parameter>",
# "cov:<row>,<column>", "est:<parameter>" or "se:<estimate label>".
# CI never runs R.
#
# Each herd's log marginal likelihood is written out: its mode by Newton's
# method, then the Laplace approximation or adaptive Gauss-Hermite quadrature
# (nodes and weights by the Golub-Welsch eigen problem) about the mode. The
# parameters are the four fixed effects (period 4 the reference) and the herd
# variance; glmer gives the starting values and Newton's method on this
# objective polishes them. The gradients of each herd's log likelihood and
# the Hessian of the total come from numDeriv; A = (-H)^-1, B = sum of the
# herds' gradient outer products, the sandwich A B A. MBN (d = 2, r = 1,
# with its df factor h = (N - 1)/(m - 1) m/(N - k) for N observations) is
# h A B A + delta max(r, tr(A B)/k) A, delta = k/(m - k) when m > (1 + d) k
# and 1/d otherwise, with m herds and k parameters (all five after Laplace,
# the four fixed effects after quadrature).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(numDeriv) })
options(digits = 17)

cb <- read.csv(file.path(data_dir, "cbpp.csv"))
cb$herd <- factor(cb$herd)
cb$period <- relevel(factor(cb$period), "4")
X <- cbind(1, sapply(1:3, function(k) as.numeric(cb$period == k)))
gauss_hermite <- function(n) {
  i <- seq_len(n - 1)
  J <- matrix(0, n, n)
  J[cbind(i, i + 1)] <- sqrt(i / 2)
  J[cbind(i + 1, i)] <- sqrt(i / 2)
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = sqrt(pi) * e$vectors[1, ]^2)
}
herd_loglik <- function(theta, rows, nq) {
  b <- theta[1:4]
  s2 <- theta[5]
  y <- cb$incidence[rows]
  m <- cb$size[rows]
  eta0 <- drop(X[rows, , drop = FALSE] %*% b)
  h <- function(u) sum(dbinom(y, m, plogis(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)
  u <- 0
  for (it in 1:100) {
    p <- plogis(eta0 + u)
    step <- (sum(y - m * p) - u / s2) / (sum(m * p * (1 - p)) + 1 / s2)
    u <- u + step
    if (abs(step) < 1e-15) break
  }
  p <- plogis(eta0 + u)
  sd <- 1 / sqrt(sum(m * p * (1 - p)) + 1 / s2)
  if (nq == 1) return(h(u) + log(sqrt(2 * pi) * sd))
  q <- gauss_hermite(nq)
  z <- u + sqrt(2) * sd * q$x
  v <- sapply(z, h) + q$x^2
  top <- max(v)
  top + log(sum(q$w * exp(v - top))) + log(sqrt(2) * sd)
}
names5 <- c("Intercept", "period1", "period2", "period3", "var")
groups <- split(seq_len(nrow(cb)), cb$herd)
for (nq in c(1, 7)) {
  model <- if (nq == 1) "laplace" else "quad7"
  fit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cb, family = binomial,
               nAGQ = nq, control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  theta <- c(fixef(fit), VarCorr(fit)$herd[1])
  total <- function(th) sum(sapply(groups, function(r) herd_loglik(th, r, nq)))
  for (it in 1:20) {
    g <- grad(total, theta)
    theta <- theta - solve(hessian(total, theta), g)
    if (max(abs(g)) < 1e-10) break
  }
  add(model, "fit", "m2ll", -2 * total(theta))
  for (i in 1:5) add(model, "fit", paste0("est:", names5[i]), theta[i])
  G <- t(sapply(groups, function(r) grad(function(th) herd_loglik(th, r, nq), theta)))
  A <- solve(-hessian(total, theta))
  B <- crossprod(G)
  d <- nrow(G)
  k <- length(theta)
  plain <- A %*% B %*% A
  # MBN counts every parameter, the covariance covering them all after
  # Laplace and after quadrature; N is the number of observations (rows).
  kc <- k
  N <- nrow(cb)
  h <- (N - 1) / (d - 1) * d / (N - kc)
  delta <- if (d > 3 * kc) kc / (d - kc) else 1 / 2
  mats <- list(model = A, CR0 = plain, DF = plain * d / (d - 1),
               MBN = h * plain + delta * max(1, sum(diag(A %*% B)) / kc) * A)
  L <- c(0, 1, -1, 0, 0)
  for (kind in names(mats)) {
    M <- mats[[kind]]
    for (i in seq_len(k)) {
      add(model, kind, paste0("se:", names5[i]), sqrt(M[i, i]))
      for (j in seq_len(i)) add(model, kind, paste0("cov:", names5[i], ",", names5[j]), M[i, j])
    }
    add(model, kind, "se:period 1 vs 2", sqrt(drop(t(L) %*% M %*% L)))
  }
}
write_reference("peltrax_inference_integral_reference.csv")
