# Reference values for examples/peltrax_user_variance.ovr: the dyestuff
# yields, a random intercept per batch, and the variance of each yield given
# by the programming statements, fitted by maximum likelihood with the
# batch's intercept integrated out.
#   1, 2: _VARIANCE_ = 2500: the exact normal marginal likelihood with the
#         residual variance held at 2500 (the Laplace approximation and any
#         quadrature are exact for it);
#   3, 4: _VARIANCE_ = 0.001 _MU_^2: the Laplace approximation and adaptive
#         Gauss-Hermite quadrature with 9 points, written out here (the
#         batch's mode by Newton's method on the analytic derivatives);
#   5, 6: _VARIANCE_ = _PHI_ _MU_^2: the same criteria with the scale phi a
#         third parameter ("Residual").
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_user_variance_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(numDeriv))

d <- read.csv(file.path(data_dir, "dyestuff.csv"))
batches <- split(d$Yield, d$Batch)

# Exact: y_b ~ N(mu 1, s_b 1 1' + 2500 I).
exact <- function(par) {
  mu <- par[1]; sb <- par[2]
  if (sb <= 0) return(Inf)
  sum(sapply(batches, function(y) {
    n <- length(y)
    V <- sb * matrix(1, n, n) + diag(2500, n)
    r <- y - mu
    as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)) + n * log(2 * pi)
  }))
}

gh_rule <- function(n) {
  if (n == 1) return(list(x = 0, w = sqrt(pi)))
  J <- matrix(0, n, n)
  k <- seq_len(n - 1)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- sqrt(k / 2)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = sqrt(pi) * e$vectors[1, o]^2)
}

# Variance c mu^2 (c = 0.001, or the scale phi): log integrand of a batch at u.
integrand <- function(u, y, mu, sb, c = 0.001) {
  m <- mu + u
  V <- c * m^2
  sum(-0.5 * log(2 * pi * V) - (y - m)^2 / (2 * V)) - u^2 / (2 * sb) - 0.5 * log(2 * pi * sb)
}
# Its first two derivatives by u (m = mu + u).
integrand_d <- function(u, y, mu, sb, c = 0.001) {
  m <- mu + u
  c(sum(-1 / m + (y / m - 1) * y / (c * m^2)) - u / sb,
    sum(1 / m^2 + (2 * y / m^3 - 3 * y^2 / m^4) / c) - 1 / sb)
}
adaptive <- function(par, rule) {
  mu <- par[1]; sb <- par[2]
  c <- if (length(par) > 2) par[3] else 0.001
  if (sb <= 0 || c <= 0) return(Inf)
  -2 * sum(sapply(batches, function(y) {
    f <- function(u) integrand(u, y, mu, sb, c)
    u0 <- optimize(f, c(-300, 300), maximum = TRUE, tol = 1e-10)$maximum
    for (it in 1:50) {
      dd <- integrand_d(u0, y, mu, sb, c)
      step <- dd[1] / dd[2]
      u0 <- u0 - step
      if (abs(step) < 1e-13 * max(1, abs(u0))) break
    }
    H <- -integrand_d(u0, y, mu, sb, c)[2]
    sc <- sqrt(2 / H)
    v <- sapply(seq_along(rule$x), function(k) f(u0 + sc * rule$x[k]) + rule$x[k]^2 + log(rule$w[k]))
    m <- max(v)
    m + log(sum(exp(v - m))) + log(sc)
  }))
}
# The derivatives against numDeriv's at one point.
stopifnot(max(abs(integrand_d(3, batches[[1]], 1500, 1000) -
                  c(grad(function(u) integrand(u, batches[[1]], 1500, 1000), 3),
                    hessian(function(u) integrand(u, batches[[1]], 1500, 1000), 3)))) < 1e-6)

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) {
  out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
}
fits <- list(list(name = "constant", f = exact),
             list(name = "laplace_mu2", f = function(p) adaptive(p, gh_rule(1))),
             list(name = "quad9_mu2", f = function(p) adaptive(p, gh_rule(9))))
for (m in fits) {
  g <- function(p) m$f(c(p[1], exp(p[2])))
  fit <- nlminb(c(1500, log(1000)), g, control = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 500))
  par <- c(fit$par[1], exp(fit$par[2]))
  for (it in 1:5) par <- par - solve(hessian(m$f, par), grad(m$f, par))
  stopifnot(max(abs(grad(m$f, par))) < 1e-7)
  H <- hessian(m$f, par)
  se <- sqrt(diag(2 * solve(H)))
  add(m$name, "neg2loglik", "", m$f(par))
  add(m$name, "estimate", "Intercept", par[1])
  add(m$name, "stderr", "Intercept", se[1])
  add(m$name, "estimate", "Batch", par[2])
  add(m$name, "stderr", "Batch", se[2])
}
phi_fits <- list(list(name = "laplace_phi_mu2", f = function(p) adaptive(p, gh_rule(1))),
                 list(name = "quad9_phi_mu2", f = function(p) adaptive(p, gh_rule(9))))
for (m in phi_fits) {
  g <- function(p) m$f(c(p[1], exp(p[2]), exp(p[3])))
  fit <- nlminb(c(1500, log(1000), log(0.001)), g,
                control = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 500, eval.max = 2000))
  par <- c(fit$par[1], exp(fit$par[2]), exp(fit$par[3]))
  for (it in 1:5) par <- par - solve(hessian(m$f, par), grad(m$f, par))
  stopifnot(max(abs(grad(m$f, par) * par)) < 1e-6)
  se <- sqrt(diag(2 * solve(hessian(m$f, par))))
  add(m$name, "neg2loglik", "", m$f(par))
  for (k in 1:3) {
    name <- c("Intercept", "Batch", "Residual")[k]
    add(m$name, "estimate", name, par[k]); add(m$name, "stderr", name, se[k])
  }
}
write.csv(out, file.path(out_dir, "peltrax_user_variance_reference.csv"), row.names = FALSE)
