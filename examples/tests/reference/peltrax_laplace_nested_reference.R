# Reference values for the nested counts of examples/peltrax_laplace_levels.ovr:
# Poisson counts y of plots within blocks, log mean b0 + b1 x + u_block +
# u_plot(block), u_block ~ N(0, s2b), u_plot ~ N(0, s2p), the plot labels
# repeated in every block (SUBJECT=plot(block)) and the blocks of unequal
# size (the last two blocks have two plots and one plot). Fitted by maximum
# likelihood:
#   - "nested_counts_exact": -2 log L with both levels integrated out by brute
#     force: each block's sum over 120 Gauss-Hermite nodes of its intercept
#     (statmod, not adapted) of the product of its plots' sums over 120
#     nodes of theirs; at the optimum checked against the same integrals by
#     integrate() (12 standard deviations either side, relative tolerance
#     1e-13); nlminb, then Newton steps on numDeriv's derivatives, the
#     standard errors from numDeriv's Hessian (covariance twice its inverse);
#   - "nested_counts_laplace": the Laplace approximation written out over
#     each block's intercept and plot intercepts jointly (dense Newton
#     steps to the mode, the log determinant of the Hessian there), fitted
#     and its standard errors taken as above.
# Quantities in the layout of peltrax_laplace_levels_reference.csv: m2ll,
# estimate and stderr of the fixed effects, covparm and covparm_se of the
# variances "block" and "plot". Writes examples/data/nested_counts.csv and
# the reference CSV. Run from the
# repository root:
#   Rscript examples/tests/reference/peltrax_laplace_nested_reference.R
suppressMessages({ library(statmod); library(numDeriv) })

set.seed(2043)
B <- 8; P <- 4; n <- 3
block <- rep(sprintf("B%d", 1:B), each = P * n)
plot <- rep(rep(sprintf("P%d", 1:P), each = n), B)
x <- round(runif(B * P * n, -1, 1), 3)
ub <- rnorm(B, sd = 0.5); up <- rnorm(B * P, sd = 0.4)
bi <- rep(1:B, each = P * n); pj <- rep(1:(B * P), each = n)
y <- rpois(B * P * n, exp(0.8 + 0.4 * x + ub[bi] + up[pj]))
d <- data.frame(block = block, plot = plot, x = x, y = y)
keep <- !(d$block == "B7" & d$plot != "P1") & !(d$block == "B8" & d$plot %in% c("P3", "P4"))
d <- d[keep, ]
write.csv(d, "examples/data/nested_counts.csv", row.names = FALSE, quote = FALSE)

blocks <- unique(d$block)
# Log of the integrand's Poisson part of one plot's rows at the linear
# predictors f + v (v a vector of points).
plot_ll <- function(yi, f, v) {
  e <- outer(f, v, "+")
  colSums(matrix(dpois(yi, exp(e), log = TRUE), nrow = length(yi)))
}

# The log of the integral of exp(lg) over [-w, w], lg scaled by its largest
# value on a grid so that the integrand stays in range.
log_integral <- function(lg, w) {
  c0 <- max(lg(seq(-w, w, length.out = 401)))
  log(integrate(function(v) exp(lg(v) - c0), -w, w, rel.tol = 1e-13, subdivisions = 1000)$value) + c0
}

# One block's log likelihood: the block's intercept a integrated over 12
# standard deviations either side, given a each plot's intercept too.
block_loglik <- function(rows, b, s2b, s2p) {
  f <- b[1] + b[2] * rows$x
  plots <- split(seq_len(nrow(rows)), rows$plot)
  inner <- function(a) sum(sapply(plots, function(i)
    log_integral(function(v) plot_ll(rows$y[i], f[i] + a, v) + dnorm(v, 0, sqrt(s2p), log = TRUE), 12 * sqrt(s2p))))
  log_integral(function(a) sapply(a, inner) + dnorm(a, 0, sqrt(s2b), log = TRUE), 12 * sqrt(s2b))
}

exact <- function(theta) {
  b <- theta[1:2]; s2b <- theta[3]; s2p <- theta[4]
  if (s2b <= 0 || s2p <= 0) return(Inf)
  # A trial point far out (nlminb's first steps) may leave the integrands'
  # range: it counts as infinite.
  tryCatch(-2 * sum(sapply(blocks, function(k) block_loglik(d[d$block == k, ], b, s2b, s2p))),
           error = function(e) Inf)
}

# The same by nested Gauss-Hermite sums about 0 with m points per level:
# for each node a of the block's intercept, each plot's sum over the nodes v
# of its own.
gh <- function(theta, m) {
  b <- theta[1:2]; s2b <- theta[3]; s2p <- theta[4]
  q <- gauss.quad(m, "hermite")
  va <- as.vector(outer(sqrt(2 * s2p) * q$nodes, sqrt(2 * s2b) * q$nodes, "+"))  # v fastest
  total <- 0
  for (k in blocks) {
    rows <- d[d$block == k, ]
    f <- b[1] + b[2] * rows$x
    outer_terms <- log(q$weights) - 0.5 * log(pi)
    for (i in split(seq_len(nrow(rows)), rows$plot)) {
      M <- matrix(plot_ll(rows$y[i], f[i], va), m, m) + log(q$weights)
      mx <- apply(M, 2, max)
      outer_terms <- outer_terms + mx + log(colSums(exp(t(t(M) - mx)))) - 0.5 * log(pi)
    }
    mx <- max(outer_terms)
    total <- total + mx + log(sum(exp(outer_terms - mx)))
  }
  -2 * total
}

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
names4 <- c("Intercept", "x", "block", "plot")
add_fit <- function(model, t, se) {
  for (k in 1:4) {
    q <- if (k <= 2) c("estimate", "stderr") else c("covparm", "covparm_se")
    add(model, q[1], names4[k], t[k]); add(model, q[2], names4[k], se[k])
  }
}

brute <- function(theta) if (theta[3] <= 0 || theta[4] <= 0) Inf else gh(theta, 120)
fit <- nlminb(c(1.1, 0.3, 0.2, 0.06), brute, lower = c(-Inf, -Inf, 1e-6, 1e-6), upper = c(Inf, Inf, 4, 4),
              control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-13))
t <- fit$par
for (k in 1:2) t <- t - solve(hessian(brute, t), grad(brute, t))
se <- sqrt(diag(2 * solve(hessian(brute, t))))
add("nested_counts_exact", "m2ll", "", brute(t))
add("nested_counts_exact", "m2ll_integrate", "", exact(t))
add_fit("nested_counts_exact", t, se)
add("nested_counts_exact", "gradient", "max", max(abs(grad(brute, t))))

# The Laplace approximation written out: per block, the joint mode of its
# intercept and its plots' by Newton's method on the dense Hessian H, and
# -2 log L = sum over blocks of 2 h(mode) + log|H| + log|G|.
laplace <- function(p) {
  b <- p[1:2]; s2b <- p[3]; s2p <- p[4]
  if (s2b <= 0 || s2p <= 0) return(Inf)
  total <- 0
  for (k in blocks) {
    r <- d[d$block == k, ]
    pl <- as.integer(factor(r$plot)); np <- max(pl)
    Z <- cbind(1, outer(pl, 1:np, "==") * 1)
    Gi <- diag(c(1 / s2b, rep(1 / s2p, np)))
    f <- b[1] + b[2] * r$x
    u <- rep(0, np + 1)
    for (it in 1:100) {
      mu <- as.vector(exp(f + Z %*% u))
      H <- t(Z) %*% (Z * mu) + Gi
      step <- solve(H, -t(Z) %*% (r$y - mu) + Gi %*% u)
      u <- u - step
      if (max(abs(step)) < 1e-14) break
    }
    mu <- as.vector(exp(f + Z %*% u))
    H <- t(Z) %*% (Z * mu) + Gi
    h <- -sum(dpois(r$y, mu, log = TRUE)) + 0.5 * sum(u * (Gi %*% u))
    total <- total + 2 * h + as.numeric(determinant(H)$modulus) + log(s2b) + np * log(s2p)
  }
  total
}
fl <- nlminb(c(1.1, 0.3, 0.2, 0.06), laplace, lower = c(-Inf, -Inf, 1e-6, 1e-6), upper = c(Inf, Inf, 4, 4),
             control = list(rel.tol = 1e-14, eval.max = 5000, iter.max = 2000))
pl <- fl$par
for (k in 1:2) pl <- pl - solve(hessian(laplace, pl), grad(laplace, pl))
lap <- laplace
sel <- sqrt(diag(2 * solve(hessian(lap, pl))))
add("nested_counts_laplace", "m2ll", "", lap(pl))
add_fit("nested_counts_laplace", pl, sel)
add("nested_counts_laplace", "gradient", "max", max(abs(grad(lap, pl))))
out$value <- sapply(out$value, function(v) format(v, digits = 17))
write.csv(out, "examples/tests/reference/peltrax_laplace_nested_reference.csv", row.names = FALSE)
print(out)
