# Reference values for the censored exponential times of
# examples/peltrax_laplace_families.ovr: times y with a random intercept per
# subject s, log mean 1 + 0.5 x + u_s, a row marked censored (cens = 1) when
# the time was cut off at its follow-up; fitted by maximum likelihood with
# the intercepts integrated out. The survival log likelihood of a row is
#   cens = 0: log f(y) = -log mu - y / mu;   cens = 1: log S(y) = -y / mu.
# Both criteria are written out here: each subject's mode by Newton's method,
# the curvature there, -2 log L by the Laplace approximation and by adaptive
# Gauss-Hermite quadrature with five points (statmod::gauss.quad); nlminb
# finds the optimum, Newton steps on numDeriv's derivatives polish it, and
# the standard errors come from numDeriv's Hessian of -2 log L (the
# covariance twice its inverse). A brute-force check: at the quadrature
# optimum each subject's integral by 60-point Gauss-Hermite about 0 agrees
# with the five-point adaptive rule to the rule's accuracy.
# Writes examples/data/censored_times.csv and the reference CSV. Run from
# the repository root:
#   Rscript examples/tests/reference/peltrax_laplace_censored_reference.R
suppressMessages({ library(statmod); library(numDeriv) })

S <- 30; n <- 6
s <- rep(seq_len(S), each = n)
set.seed(2041)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.6)
mu <- exp(1 + 0.5 * x + u[s])
t_event <- rexp(S * n, rate = 1 / mu)
follow <- runif(S * n, 1, 8)
cens <- as.integer(t_event > follow)
y <- round(pmin(t_event, follow), 4) + 1e-4
times <- data.frame(s = s, x = x, y = y, cens = cens)
write.csv(times, "examples/data/censored_times.csv", row.names = FALSE)

ll <- function(y, d, eta) -y * exp(-eta) - (1 - d) * eta
d1 <- function(y, d, eta) y * exp(-eta) - (1 - d)
d2 <- function(y, d, eta) -y * exp(-eta)

subject_terms <- function(b, s2, j) {
  i <- which(times$s == j)
  list(f = b[1] + b[2] * times$x[i], y = times$y[i], d = times$cens[i])
}

mode_of <- function(tj, s2) {
  v <- 0
  for (it in 1:200) {
    g <- -sum(d1(tj$y, tj$d, tj$f + v)) + v / s2
    H <- -sum(d2(tj$y, tj$d, tj$f + v)) + 1 / s2
    step <- g / H
    v <- v - step
    if (abs(step) < 1e-14) break
  }
  list(v = v, H = -sum(d2(tj$y, tj$d, tj$f + v)) + 1 / s2)
}

neg2ll <- function(theta, points) {
  b <- theta[1:2]; s2 <- theta[3]
  if (!is.finite(s2) || s2 <= 0) return(Inf)
  gq <- if (points > 1) gauss.quad(points, "hermite") else NULL
  total <- 0
  for (j in seq_len(S)) {
    tj <- subject_terms(b, s2, j)
    h <- function(v) -sum(ll(tj$y, tj$d, tj$f + v)) + v^2 / (2 * s2)
    m <- mode_of(tj, s2)
    if (points == 1) {
      total <- total + h(m$v) + 0.5 * log(s2) + 0.5 * log(m$H)
    } else {
      sc <- sqrt(2 / m$H)
      vals <- sapply(seq_len(points), function(k) -h(m$v + sc * gq$nodes[k]) + gq$nodes[k]^2) + log(gq$weights)
      mx <- max(vals)
      total <- total - (mx + log(sum(exp(vals - mx)))) - log(sc) + 0.5 * log(2 * pi * s2)
    }
  }
  2 * total
}

# -2 log L by 60-point Gauss-Hermite about 0 (no adaptation).
brute <- function(theta) {
  b <- theta[1:2]; s2 <- theta[3]
  gq <- gauss.quad(60, "hermite")
  total <- 0
  for (j in seq_len(S)) {
    tj <- subject_terms(b, s2, j)
    vals <- sapply(gq$nodes, function(z) sum(ll(tj$y, tj$d, tj$f + sqrt(2 * s2) * z))) + log(gq$weights)
    mx <- max(vals)
    total <- total - (mx + log(sum(exp(vals - mx)))) + 0.5 * log(pi)
  }
  2 * total
}

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
for (points in c(1, 5)) {
  model <- if (points == 1) "cens_laplace" else "cens_quad5"
  f <- function(t) neg2ll(t, points)
  fit <- nlminb(c(0.8, 0.3, 0.3), f, lower = c(-Inf, -Inf, 1e-6),
                control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-14))
  t <- fit$par
  for (k in 1:3) t <- t - solve(hessian(f, t), grad(f, t))
  se <- sqrt(diag(2 * solve(hessian(f, t))))
  add(model, "neg2loglik", "", f(t))
  for (k in 1:3) {
    name <- c("Intercept", "x", "s")[k]
    add(model, "estimate", name, t[k]); add(model, "stderr", name, se[k])
  }
  add(model, "gradient", "max", max(abs(grad(f, t))))
  if (points == 5) add(model, "brute60", "", brute(t))
}
out$value <- sapply(out$value, function(v) format(v, digits = 17))
write.csv(out, "examples/tests/reference/peltrax_laplace_censored_reference.csv", row.names = FALSE)
print(out)
cat("censored rows:", sum(cens), "of", length(cens), "\n")
