# Reference values for examples/peltrax_laplace_families.ovr: responses with a
# scale parameter and a random intercept per subject, fitted by maximum
# likelihood with the intercepts integrated out by the Laplace approximation
# and by adaptive Gauss-Hermite quadrature with five points, both criteria
# written out here: each subject's mode by Newton's method, the curvature
# there, the nodes and weights from statmod::gauss.quad. nlminb finds the
# optimum, Newton steps on numDeriv's derivatives polish it, and the standard
# errors come from numDeriv's Hessian of -2 log L (the covariance is twice
# its inverse). The families:
#   - inverse Gaussian (variance phi mu^3) with the log link
#     (examples/data/invgauss_times.csv; models "laplace", "quad5");
#   - t with 4 degrees of freedom and scale phi, identity link
#     (examples/data/t_scores.csv; models "t_laplace", "t_quad5");
#   - geometric counts with the log link, no scale
#     (examples/data/geometric_counts.csv; "geom_laplace", "geom_quad5");
#   - exponential times with the log link, no scale
#     (examples/data/exponential_times.csv; "expo_laplace", "expo_quad5");
#   - lognormal times (the normal of log y, identity link, scale phi; the
#     log likelihood is that of log y, as the fit reports it)
#     (examples/data/lognormal_times.csv; "logn_laplace", "logn_quad5").
# Writes the two data sets and the reference CSV beside this script. Run
# from the repository root:
#   Rscript examples/tests/reference/peltrax_laplace_families_reference.R
suppressMessages({ library(statmod); library(numDeriv) })

S <- 30; n <- 6
s <- rep(seq_len(S), each = n)

set.seed(2026)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.5)
mu <- exp(0.8 + 0.4 * x + u[s])
y <- round(rinvgauss(S * n, mean = mu, dispersion = 0.3), 4)
invgauss <- data.frame(s = s, x = x, y = y)
write.csv(invgauss, "examples/data/invgauss_times.csv", row.names = FALSE)

set.seed(2027)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.8)
y <- round(1 + 0.5 * x + u[s] + 0.6 * rt(S * n, df = 4), 4)
tdata <- data.frame(s = s, x = x, y = y)
write.csv(tdata, "examples/data/t_scores.csv", row.names = FALSE)

set.seed(2028)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.6)
mu <- exp(0.7 + 0.5 * x + u[s])
geometric <- data.frame(s = s, x = x, y = rnbinom(S * n, size = 1, mu = mu))
write.csv(geometric, "examples/data/geometric_counts.csv", row.names = FALSE)

set.seed(2029)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.5)
mu <- exp(1.2 - 0.4 * x + u[s])
exponential <- data.frame(s = s, x = x, y = round(rexp(S * n, rate = 1 / mu), 4) + 1e-4)
write.csv(exponential, "examples/data/exponential_times.csv", row.names = FALSE)

set.seed(2030)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.4)
lognormal <- data.frame(s = s, x = x, y = round(exp(0.5 + 0.3 * x + u[s] + rnorm(S * n, sd = 0.5)), 4))
write.csv(lognormal, "examples/data/lognormal_times.csv", row.names = FALSE)

# Each family's log density with its first two derivatives by eta.
families <- list(
  invgauss = list(
    ll = function(y, eta, phi) { mu <- exp(eta); -0.5 * (log(2 * pi * phi * y^3) + (y - mu)^2 / (mu^2 * y) / phi) },
    d1 = function(y, eta, phi) { mu <- exp(eta); (y - mu) / (phi * mu^2) },
    d2 = function(y, eta, phi) { mu <- exp(eta); (mu - 2 * y) / (phi * mu^2) }),
  t = list(
    ll = function(y, eta, phi) dt((y - eta) / sqrt(phi), 4, log = TRUE) - 0.5 * log(phi),
    d1 = function(y, eta, phi) { r <- y - eta; A <- 1 / (4 * phi); 5 * A * r / (1 + A * r^2) },
    d2 = function(y, eta, phi) { r <- y - eta; A <- 1 / (4 * phi); B <- A * r^2; 5 * A * (B - 1) / (1 + B)^2 }),
  geometric = list(
    scale = FALSE,
    ll = function(y, eta, phi) dnbinom(y, size = 1, mu = exp(eta), log = TRUE),
    d1 = function(y, eta, phi) { mu <- exp(eta); (y - mu) / (1 + mu) },
    d2 = function(y, eta, phi) { mu <- exp(eta); -(1 + y) * mu / (1 + mu)^2 }),
  exponential = list(
    scale = FALSE,
    ll = function(y, eta, phi) dexp(y, rate = exp(-eta), log = TRUE),
    d1 = function(y, eta, phi) y * exp(-eta) - 1,
    d2 = function(y, eta, phi) -y * exp(-eta)),
  lognormal = list(
    ll = function(y, eta, phi) dlnorm(y, eta, sqrt(phi), log = TRUE) + log(y),
    d1 = function(y, eta, phi) (log(y) - eta) / phi,
    d2 = function(y, eta, phi) rep(-1 / phi, length(y))))

neg2ll <- function(theta, points, fam, data) {
  b <- theta[1:2]; s2 <- theta[3]; phi <- if (length(theta) > 3) theta[4] else 1
  if (!is.finite(s2) || !is.finite(phi) || s2 <= 0 || phi <= 0) return(Inf)
  gq <- if (points > 1) gauss.quad(points, "hermite") else NULL
  total <- 0
  for (j in seq_len(S)) {
    i <- which(data$s == j)
    f <- b[1] + b[2] * data$x[i]
    yi <- data$y[i]
    h <- function(v) -sum(fam$ll(yi, f + v, phi)) + v^2 / (2 * s2)
    # A bracketing search first (the t's h need not be convex), then Newton.
    v <- optimize(h, c(-10, 10) * (1 + sqrt(s2)), tol = 1e-10)$minimum
    for (it in 1:200) {
      g <- -sum(fam$d1(yi, f + v, phi)) + v / s2
      H <- -sum(fam$d2(yi, f + v, phi)) + 1 / s2
      # Far from the mode the curvature can be negative: step by the prior's.
      step <- g / max(H, 1 / s2)
      v <- v - step
      if (abs(step) < 1e-14) break
    }
    H <- -sum(fam$d2(yi, f + v, phi)) + 1 / s2
    if (points == 1) {
      total <- total + h(v) + 0.5 * log(s2) + 0.5 * log(H)
    } else {
      sc <- sqrt(2 / H)
      vals <- sapply(seq_len(points), function(k) -h(v + sc * gq$nodes[k]) + gq$nodes[k]^2) + log(gq$weights)
      m <- max(vals)
      total <- total - (m + log(sum(exp(vals - m)))) - log(sc) + 0.5 * log(2 * pi * s2)
    }
  }
  2 * total
}

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) {
  out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
}
runs <- list(list(prefix = "", fam = families$invgauss, data = invgauss, start = c(0.7, 0.3, 0.3, 0.4)),
             list(prefix = "t_", fam = families$t, data = tdata, start = c(0.9, 0.4, 0.5, 0.4)),
             list(prefix = "geom_", fam = families$geometric, data = geometric, start = c(0.6, 0.4, 0.3)),
             list(prefix = "expo_", fam = families$exponential, data = exponential, start = c(1.1, -0.3, 0.3)),
             list(prefix = "logn_", fam = families$lognormal, data = lognormal, start = c(0.4, 0.2, 0.2, 0.3)))
for (run in runs) for (points in c(1, 5)) {
  model <- paste0(run$prefix, if (points == 1) "laplace" else "quad5")
  f <- function(t) neg2ll(t, points, run$fam, run$data)
  fit <- nlminb(run$start, f, lower = c(-Inf, -Inf, 1e-6, 1e-6)[seq_along(run$start)],
                control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-14))
  t <- fit$par
  for (k in 1:3) t <- t - solve(hessian(f, t), grad(f, t))
  se <- sqrt(diag(2 * solve(hessian(f, t))))
  add(model, "neg2loglik", "", f(t))
  for (k in seq_along(t)) {
    name <- c("Intercept", "x", "s", "Scale")[k]
    add(model, "estimate", name, t[k]); add(model, "stderr", name, se[k])
  }
  add(model, "gradient", "max", max(abs(grad(f, t))))
}
write.csv(out, "examples/tests/reference/peltrax_laplace_families_reference.csv", row.names = FALSE)
print(out, digits = 15)
