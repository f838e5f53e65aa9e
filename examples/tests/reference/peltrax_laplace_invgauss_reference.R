# Reference values for examples/peltrax_laplace_invgauss.ovr: an inverse
# Gaussian response (variance phi mu^3) with the log link and a random
# intercept per subject, fitted by maximum likelihood with the intercepts
# integrated out by the Laplace approximation and by adaptive Gauss-Hermite
# quadrature with five points, both criteria written out here: each
# subject's mode by Newton's method, the curvature there, the nodes and
# weights from statmod::gauss.quad. nlminb finds the optimum, Newton steps on
# numDeriv's derivatives polish it, and the standard errors come from
# numDeriv's Hessian of -2 log L (the covariance is twice its inverse).
# Writes examples/data/invgauss_times.csv and the reference CSV beside this
# script. Run from the repository root:
#   Rscript examples/tests/reference/peltrax_laplace_invgauss_reference.R
suppressMessages({ library(statmod); library(numDeriv) })

set.seed(2026)
S <- 30; n <- 6
s <- rep(seq_len(S), each = n)
x <- round(rep(seq(-1, 1, length.out = n), S) + rnorm(S * n, sd = 0.2), 3)
u <- rnorm(S, sd = 0.5)
mu <- exp(0.8 + 0.4 * x + u[s])
y <- round(rinvgauss(S * n, mean = mu, dispersion = 0.3), 4)
data <- data.frame(s = s, x = x, y = y)
write.csv(data, "examples/data/invgauss_times.csv", row.names = FALSE)

# Log density with its first two derivatives by eta (log link).
ll <- function(y, eta, phi) {
  mu <- exp(eta)
  dev <- (y - mu)^2 / (mu^2 * y)
  -0.5 * (log(2 * pi * phi * y^3) + dev / phi)
}
d1 <- function(y, eta, phi) { mu <- exp(eta); (y - mu) / (phi * mu^2) }
d2 <- function(y, eta, phi) { mu <- exp(eta); (mu - 2 * y) / (phi * mu^2) }

neg2ll <- function(theta, points) {
  b <- theta[1:2]; s2 <- theta[3]; phi <- theta[4]
  if (!is.finite(s2) || !is.finite(phi) || s2 <= 0 || phi <= 0) return(Inf)
  gq <- if (points > 1) gauss.quad(points, "hermite") else NULL
  total <- 0
  for (j in seq_len(S)) {
    i <- which(data$s == j)
    f <- b[1] + b[2] * data$x[i]
    yi <- data$y[i]
    h <- function(v) -sum(ll(yi, f + v, phi)) + v^2 / (2 * s2)
    v <- 0
    for (it in 1:100) {
      g <- -sum(d1(yi, f + v, phi)) + v / s2
      H <- -sum(d2(yi, f + v, phi)) + 1 / s2
      # Far from the mode the curvature can be negative: step by the prior's.
      step <- g / max(H, 1 / s2)
      v <- v - step
      if (abs(step) < 1e-14) break
    }
    H <- -sum(d2(yi, f + v, phi)) + 1 / s2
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
names <- c("Intercept", "x", "Intercept", "Scale")
for (points in c(1, 5)) {
  model <- if (points == 1) "laplace" else "quad5"
  f <- function(t) neg2ll(t, points)
  fit <- nlminb(c(0.7, 0.3, 0.3, 0.4), f, lower = c(-Inf, -Inf, 1e-6, 1e-6),
                control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-14))
  t <- fit$par
  for (k in 1:3) {
    g <- grad(f, t)
    H <- hessian(f, t)
    t <- t - solve(H, g)
  }
  H <- hessian(f, t)
  se <- sqrt(diag(2 * solve(H)))
  add(model, "neg2loglik", "", f(t))
  add(model, "estimate", "Intercept", t[1]); add(model, "stderr", "Intercept", se[1])
  add(model, "estimate", "x", t[2]); add(model, "stderr", "x", se[2])
  add(model, "estimate", "s", t[3]); add(model, "stderr", "s", se[3])
  add(model, "estimate", "Scale", t[4]); add(model, "stderr", "Scale", se[4])
  add(model, "gradient", "max", max(abs(grad(f, t))))
}
write.csv(out, "examples/tests/reference/peltrax_laplace_invgauss_reference.csv", row.names = FALSE)
print(out, digits = 15)
