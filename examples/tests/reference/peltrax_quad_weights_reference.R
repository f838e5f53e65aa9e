# Reference values for examples/peltrax_quad_weights.ovr: the herd data
# (incidence of size animals, by herd and period) with a random intercept per
# herd, logit link, fitted by maximum likelihood with level weights:
#   -2 log L = -2 sum_i hw_i log integral prod_j f(y_ij | u)^ow_ij N(u; 0, s2) du
# hw_i the weight of herd i, ow_ij the weight of its observation j, f the
# binomial probability (with its binomial coefficient). Every integral by
# adaptive Gauss-Hermite quadrature with 7 points centred at the herd's mode
# of the weighted log integrand and scaled by sqrt(2 / H), H its curvature.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_quad_weights_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Nodes by Golub-Welsch, modes by Newton's method, nlminb maximises, the
# standard errors are the square roots of the diagonal of twice the inverse
# Hessian of -2 log L (numDeriv) over (intercept, period 1..3, s2).
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(numDeriv))

d <- read.csv(file.path(data_dir, "cbpp_weights.csv"))
d$period <- factor(d$period, levels = c("1", "2", "3", "4"))
# The last level is the reference: intercept and periods 1 to 3.
X <- cbind(1, outer(as.integer(d$period), 1:3, "==") * 1)
names_b <- c("Intercept", "period1", "period2", "period3")
herd <- as.integer(factor(d$herd, levels = unique(d$herd)))
rows <- split(seq_len(nrow(d)), herd)

gh_rule <- function(n) {
  J <- matrix(0, n, n)
  k <- seq_len(n - 1)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- sqrt(k / 2)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = sqrt(pi) * e$vectors[1, o]^2)
}
rule <- gh_rule(7)

# Weighted log integrand of one herd at u (vector of points).
log_integrand <- function(u, eta, y, n, ow, s2) {
  sapply(u, function(v) {
    p <- plogis(eta + v)
    sum(ow * (lchoose(n, y) + dbinom(y, n, p, log = TRUE) - lchoose(n, y))) +
      dnorm(v, 0, sqrt(s2), log = TRUE)
  })
}

neg2ll <- function(theta, hwcol, owcol) {
  beta <- theta[1:4]
  s2 <- theta[5]
  if (!(s2 > 0)) return(Inf)
  eta_all <- as.vector(X %*% beta)
  total <- 0
  for (r in rows) {
    y <- d$incidence[r]; n <- d$size[r]; eta <- eta_all[r]
    ow <- d[[owcol]][r]; hw <- d[[hwcol]][r[1]]
    u <- 0
    for (it in 1:100) {
      p <- plogis(eta + u)
      g <- sum(ow * (y - n * p)) - u / s2
      h <- sum(ow * n * p * (1 - p)) + 1 / s2
      step <- g / h
      u <- u + step
      if (abs(step) < 1e-14) break
    }
    p <- plogis(eta + u)
    h <- sum(ow * n * p * (1 - p)) + 1 / s2
    sc <- sqrt(2 / h)
    nodes <- u + sc * rule$x
    v <- log_integrand(nodes, eta, y, n, ow, s2) + rule$x^2 + log(rule$w) + log(sc)
    m <- max(v)
    total <- total + hw * (m + log(sum(exp(v - m))))
  }
  -2 * total
}

fit <- function(model, hwcol, owcol) {
  start <- c(-1.4, 0.5, -0.5, -0.6, 0.4)
  f <- function(t) neg2ll(t, hwcol, owcol)
  o <- nlminb(start, f, lower = c(rep(-Inf, 4), 1e-8),
              control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-15, x.tol = 1e-12))
  H <- hessian(f, o$par, method.args = list(d = 1e-3, r = 6))
  se <- sqrt(diag(2 * solve(H)))
  data.frame(model = model,
             quantity = c("neg2loglik", rep("estimate", 5), rep("stderr", 5)),
             name = c("", names_b, "s2", names_b, "s2"),
             value = c(o$objective, o$par, se))
}

out <- rbind(fit("herd_obs", "hw", "ow"), fit("herd", "hw", "one"), fit("obs", "one", "ow"))
write.csv(out, file.path(out_dir, "peltrax_quad_weights_reference.csv"), row.names = FALSE)
print(out)
