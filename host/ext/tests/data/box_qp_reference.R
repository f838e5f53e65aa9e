# Reference minima of random box-constrained quadratics (y - x)' A (y - x),
# lower <= x <= upper, by quadprog::solve.QP.
# Run from this folder: Rscript box_qp_reference.R
suppressMessages(library(quadprog))
options(digits = 17)
set.seed(20261214)
lines <- character()
for (k in c(1, 2, 3, 4, 5, 7, 10, 10, 10, 14, 20, 20)) {
  M <- matrix(rnorm(k * k), k)
  A <- crossprod(M) / k + diag(0.05, k)
  y <- rnorm(k) * 2
  lower <- ifelse(runif(k) < 0.7, runif(k, -1, 0.5), -1e300)
  base <- ifelse(lower > -1e300, lower, runif(k, -1, 0.5))
  upper <- ifelse(runif(k) < 0.7, base + runif(k, 0.1, 2), 1e300)
  fin_l <- lower > -1e300; fin_u <- upper < 1e300
  Amat <- cbind(diag(k)[, fin_l, drop = FALSE], -diag(k)[, fin_u, drop = FALSE])
  bvec <- c(lower[fin_l], -upper[fin_u])
  s <- solve.QP(Dmat = 2 * A, dvec = drop(2 * A %*% y), Amat = Amat, bvec = bvec)
  fmin <- s$value + drop(t(y) %*% A %*% y)
  lines <- c(lines, paste(c(k, as.vector(A), y, lower, upper, s$solution, fmin), collapse = ","))
}
writeLines(lines, "box_qp_reference.csv")
