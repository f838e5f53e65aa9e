# Reference values for METHOD=LAPLACE and METHOD=QUAD with distributions and
# links other than the ones each distribution's terms are usually written
# for (examples/tests/test_peltrax_laplace_pairs.cpp). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_laplace_pairs_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Each model has one random intercept per subject, u ~ N(0, s2). The marginal
# likelihood of a subject is written out here: log f(y | u) summed over its
# rows by the distribution's own density in R, the Laplace approximation at
# the mode of h(u) = log f(y | u) + log phi(u; 0, s2) with the curvature
# -h''(u) (laplace), or the integral of exp(h) by integrate() (quad). The
# sum over subjects is maximised over (b, log s2, log phi) by optim(); the
# estimates and -2 log L at the optimum are written.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

density_of <- function(dist) switch(dist,
  poisson = function(y, mu, phi) dpois(y, mu, log = TRUE),
  gamma = function(y, mu, phi) dgamma(y, shape = 1 / phi, scale = mu * phi, log = TRUE),
  normal = function(y, mu, phi) dnorm(y, mu, sqrt(phi), log = TRUE),
  invgauss = function(y, mu, phi) -0.5 * (log(2 * pi * phi * y^3) + (y - mu)^2 / (phi * mu^2 * y)),
  negbin = function(y, mu, phi) dnbinom(y, size = 1 / phi, mu = mu, log = TRUE))
mean_of <- function(link) switch(link,
  identity = function(e) e, log = exp, reciprocal = function(e) 1 / e,
  powerminus2 = function(e) ifelse(e > 0, 1 / sqrt(e), NaN))
valid_mean <- function(dist, mu) all(is.finite(mu)) && (dist == "normal" || all(mu > 0))

fit_case <- function(name, data, response, formula, subject, dist, link, method, start) {
  X <- model.matrix(formula, data)
  y <- data[[response]]
  s <- factor(data[[subject]], levels = unique(data[[subject]]))
  rows <- split(seq_along(y), s)
  dens <- density_of(dist); mu_of <- mean_of(link)
  scaled <- dist != "poisson"
  p <- ncol(X)
  subject_term <- function(eta0, yy, s2, phi) {
    h <- function(u) {
      mu <- mu_of(eta0 + u)
      if (!valid_mean(dist, mu)) return(-1e300)
      v <- sum(dens(yy, mu, phi)) + dnorm(u, 0, sqrt(s2), log = TRUE)
      if (is.finite(v)) v else -1e300
    }
    sd <- sqrt(s2)
    # Where the link gives means outside the distribution's range the
    # integrand is 0: the search and the integral stop at that edge.
    edge <- function(inside, outside) {
      for (i in 1:200) { m <- (inside + outside) / 2; if (h(m) > -1e299) inside <- m else outside <- m }
      inside
    }
    # The mode: the best of a grid over +-12 sd, refined between its
    # neighbours (the edges of the valid range taken into account).
    grid <- seq(-12 * sd, 12 * sd, length.out = 97)
    hv <- sapply(grid, h)
    if (max(hv) <= -1e299) return(-Inf)
    i <- which.max(hv)
    a <- if (i > 1) grid[i - 1] else grid[i]; b <- if (i < length(grid)) grid[i + 1] else grid[i]
    if (h(a) <= -1e299) a <- edge(grid[i], a)
    if (h(b) <= -1e299) b <- edge(grid[i], b)
    o <- optimize(function(u) -h(u), c(a, b), tol = 1e-13)
    u <- o$minimum; hu <- -o$objective
    lo <- if (h(u - 12 * sd) > -1e299) u - 12 * sd else edge(u, u - 12 * sd)
    hi <- if (h(u + 12 * sd) > -1e299) u + 12 * sd else edge(u, u + 12 * sd)
    if (method == "laplace") {
      e <- 1e-4 * max(sd, 1e-3)
      c2 <- -(h(u + e) - 2 * hu + h(u - e)) / e^2
      return(hu + 0.5 * log(2 * pi) - 0.5 * log(c2))
    }
    f <- function(v) sapply(v, function(w) exp(h(w) - hu))
    hu + log(integrate(f, lo, u, rel.tol = 1e-12, abs.tol = 0, subdivisions = 1000)$value +
             integrate(f, u, hi, rel.tol = 1e-12, abs.tol = 0, subdivisions = 1000)$value)
  }
  m2ll <- function(t) {
    b <- t[1:p]; s2 <- exp(t[p + 1]); phi <- if (scaled) exp(t[p + 2]) else 1
    if (!is.finite(s2) || s2 < 1e-10 || s2 > 1e10 || !is.finite(phi)) return(1e10)
    eta <- drop(X %*% b)
    tot <- 0
    for (r in rows) {
      v <- subject_term(eta[r], y[r], s2, phi)
      if (!is.finite(v)) return(1e10)
      tot <- tot + v
    }
    -2 * tot
  }
  o <- optim(start, m2ll, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  o <- optim(o$par, m2ll, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  o <- optim(o$par, m2ll, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  t <- o$par
  add(name, "m2ll", "value", o$value)
  for (k in 1:p) add(name, "beta", colnames(X)[k], t[k])
  add(name, "covparm", "intercept", exp(t[p + 1]))
  if (scaled) add(name, "covparm", "scale", exp(t[p + 2]))
}

cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
# The last period is the reference level, as in the product's design.
cbpp$period <- factor(cbpp$period, levels = c("4", "1", "2", "3"))
fit_case("poisson_identity", cbpp, "size", ~ period, "herd", "poisson", "identity", "laplace",
         c(12, 6, 3, 2, log(30)))
fit_case("poisson_identity_quad", cbpp, "size", ~ period, "herd", "poisson", "identity", "quad",
         c(12, 6, 3, 2, log(30)))
gt <- read.csv(file.path(data_dir, "gamma_times.csv"))
fit_case("gamma_reciprocal", gt, "y", ~ x, "s", "gamma", "reciprocal", "laplace", c(0.5, -0.1, log(0.05), log(0.5)))
fit_case("invgauss_log", gt, "y", ~ x, "s", "invgauss", "log", "laplace", c(0.5, 0.5, log(0.1), log(0.5)))
ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
fit_case("normal_log", ss, "Reaction", ~ Days, "Subject", "normal", "log", "laplace",
         c(5.5, 0.04, log(0.02), log(900)))
ig <- read.csv(file.path(data_dir, "invgauss_times.csv"))
fit_case("invgauss_identity", ig, "y", ~ x, "s", "invgauss", "identity", "laplace", c(1, 0.2, log(0.05), log(0.5)))
write_reference("peltrax_laplace_pairs_reference.csv")
