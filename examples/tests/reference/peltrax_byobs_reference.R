# Reference values for the PELTRAX example of a distribution taken from the
# data (examples/peltrax_byobs.ovr): a normal measurement and a Poisson count
# of each subject sharing one random intercept (examples/data/joint.csv),
# fitted by maximum likelihood. The criterion is written out here: per
# subject, h(u) = sum of the rows' log densities at the random intercept u
# (normal rows with the identity link and residual variance phi, Poisson rows
# with the log link) plus the log density of u ~ N(0, s2). The Laplace
# approximation is h(u*) + log(2 pi)/2 - log(-h''(u*))/2 at the mode u*;
# adaptive Gauss-Hermite quadrature with k points centres the rule at u* and
# scales it by 1/sqrt(-h''(u*)). Both are maximised by nlminb, polished by
# Newton steps on -2 log L; standard errors from twice the inverse Hessian of
# -2 log L by numDeriv. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_byobs_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
suppressPackageStartupMessages(library(numDeriv))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "joint.csv"))
X <- cbind(d$inorm, d$ipois, d$xn, d$xp)
groups <- split(seq_len(nrow(d)), d$s)

# Nodes and weights of Gauss-Hermite quadrature (weight exp(-x^2)) by the
# eigenvalues of the Jacobi matrix.
gauss_hermite <- function(k) {
  if (k == 1) return(list(x = 0, w = sqrt(pi)))
  b <- sqrt(seq_len(k - 1) / 2)
  J <- matrix(0, k, k)
  J[cbind(1:(k - 1), 2:k)] <- b
  J[cbind(2:k, 1:(k - 1))] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = sqrt(pi) * e$vectors[1, ]^2)
}

m2ll <- function(p, k = 1) {
  beta <- p[1:4]; s2 <- p[5]; phi <- p[6]
  if (s2 <= 0 || phi <= 0) return(Inf)
  eta <- as.vector(X %*% beta)
  rule <- if (k > 1) gauss_hermite(k) else NULL
  total <- 0
  for (g in groups) {
    y <- d$y[g]; e <- eta[g]; nrm <- d$code[g] == 1
    h <- function(u) sum(-0.5 * (log(2 * pi * phi) + (y[nrm] - e[nrm] - u)^2 / phi)) +
      sum(dpois(y[!nrm], exp(e[!nrm] + u), log = TRUE)) - 0.5 * log(2 * pi * s2) - u^2 / (2 * s2)
    h1 <- function(u) sum((y[nrm] - e[nrm] - u) / phi) + sum(y[!nrm] - exp(e[!nrm] + u)) - u / s2
    h2 <- function(u) -sum(nrm) / phi - sum(exp(e[!nrm] + u)) - 1 / s2
    u <- 0
    for (it in 1:100) {
      step <- h1(u) / h2(u)
      u <- u - step
      if (abs(step) < 1e-14) break
    }
    a <- -h2(u)
    if (k == 1) {
      total <- total + h(u) + 0.5 * log(2 * pi) - 0.5 * log(a)
    } else {
      sc <- sqrt(2 / a)
      v <- sapply(rule$x, function(t) h(u + sc * t)) + rule$x^2
      top <- max(v)
      total <- total + top + log(sum(rule$w * exp(v - top))) + log(sc)
    }
  }
  -2 * total
}

rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
names <- c("inorm", "ipois", "xn", "xp", "Intercept", "Residual")
for (k in c(1, 5)) {
  f <- function(p) m2ll(p, k)
  start <- c(2, 0.5, 1, 0.3, 0.4, 0.5)
  o <- nlminb(start, f, lower = c(rep(-Inf, 4), 1e-8, 1e-8),
              control = list(rel.tol = 1e-14, x.tol = 1e-12, eval.max = 5000, iter.max = 2000))
  est <- o$par
  for (it in 1:4) est <- est - solve(numDeriv::hessian(f, est), numDeriv::grad(f, est))
  stopifnot(max(abs(numDeriv::grad(f, est))) < 1e-6)
  V <- 2 * solve(numDeriv::hessian(f, est))
  model <- if (k == 1) "joint_laplace" else "joint_quad5"
  for (j in seq_along(est)) {
    add(model, "estimate", names[j], est[j])
    add(model, "stderr", names[j], sqrt(V[j, j]))
  }
  add(model, "m2ll", "", f(est))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_byobs_reference.csv"), row.names = FALSE,
          quote = FALSE)
