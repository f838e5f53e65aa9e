# Reference values of the multiple-comparison distributions and adjustments.
# Run from this folder: Rscript multcomp_reference.R
suppressMessages({library(mvtnorm); library(multcomp)})
options(digits = 15)

# Studentized range on a grid: stats::ptukey (good to about 1e-7) and an
# independent double integral by integrate() at tight tolerances, the reference
# for 1e-8 (the range of k normals inside, the chi density of s outside).
prange <- function(w, k) {
  if (w <= 0) return(0)
  k * integrate(function(x) dnorm(x) * (pnorm(x + w) - pnorm(x))^(k - 1), -Inf, Inf,
                rel.tol = 1e-13, abs.tol = 1e-16, subdivisions = 2000L,
                stop.on.error = FALSE)$value
}
ptukey2 <- function(q, k, df) {
  if (!is.finite(df)) return(prange(q, k))
  dens <- function(s) exp(log(2) + (df / 2) * log(df / 2) - lgamma(df / 2) +
                          (df - 1) * log(s) - df * s^2 / 2)
  f <- function(s) sapply(s, function(u) prange(q * u, k)) * dens(s)
  mode <- sqrt(max(df - 1, 0) / df); sd <- min(0.75, 1 / sqrt(2 * df))
  cuts <- sort(unique(pmax(0, c(0, mode + sd * (-12:12), mode + 40 * sd + 40))))
  sum(sapply(seq_len(length(cuts) - 1), function(i)
    integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-12, abs.tol = 1e-15,
              subdivisions = 2000L, stop.on.error = FALSE)$value))
}
g <- expand.grid(q = c(0.5, 2, 3.5, 5, 8), nmeans = c(2, 3, 5, 10, 30, 100),
                 df = c(2, 5, 10, 30, 120, 1000, Inf))
g$p_ptukey <- mapply(function(q, k, d) ptukey(q, k, d), g$q, g$nmeans, g$df)
g$p <- mapply(ptukey2, g$q, g$nmeans, g$df)
write.csv(g, "multcomp_ptukey.csv", row.names = FALSE)
h <- expand.grid(p = c(0.9, 0.95, 0.99), nmeans = c(2, 4, 10, 50), df = c(2, 5, 20, 100, Inf))
h$q <- mapply(function(p, k, d) qtukey(p, k, d), h$p, h$nmeans, h$df)
write.csv(h, "multcomp_qtukey.csv", row.names = FALSE)

# Multivariate t: random, structured and singular correlations.
set.seed(20261214)
rows <- list()
add <- function(R, df, limit, two) {
  n <- nrow(R)
  lo <- if (two) rep(-limit, n) else rep(-Inf, n)
  ctrl <- GenzBretz(maxpts = 2e6, abseps = 1e-6, releps = 0)
  p <- if (df == 0) pmvnorm(lo, rep(limit, n), corr = R, algorithm = ctrl)
       else pmvt(lo, rep(limit, n), corr = R, df = df, algorithm = ctrl)
  tail <- if (two) "both.tails" else "lower.tail"
  qc <- GenzBretz(maxpts = 2e6, abseps = 1e-5, releps = 0)
  q <- if (n > 3) NaN else if (df == 0) qmvnorm(0.95, tail = tail, corr = R, algorithm = qc, ptol = 1e-6)$quantile
       else qmvt(0.95, tail = tail, corr = R, df = df, algorithm = qc, ptol = 1e-6)$quantile
  rows[[length(rows) + 1]] <<- c(n, df, limit, as.integer(two), p, q, as.vector(R))
}
for (n in c(2, 3, 5, 8)) {
  A <- matrix(rnorm(n * (n + 2)), n)
  R <- cov2cor(A %*% t(A))
  add(R, 0, 2.2, TRUE); add(R, 7, 2.4, TRUE); add(R, 12, 2.0, FALSE)
}
# Deviations of five unbalanced means from their mean (rank 4).
v <- c(1, 2, 1.5, 0.5, 1); C <- diag(5) - 1/5
S <- C %*% diag(v) %*% t(C); R <- cov2cor(S)
add(R, 0, 2.5, TRUE); add(R, 10, 2.7, TRUE)
m <- max(sapply(rows, length))
out <- t(sapply(rows, function(r) c(r, rep(0, m - length(r)))))
write.csv(out, "multcomp_pmvt.csv", row.names = FALSE, na = "NaN")
