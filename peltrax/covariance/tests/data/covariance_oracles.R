# Reference covariance matrices for the PELTRAX covariance-structure tests.
# Run from this folder: Rscript covariance_oracles.R
# Writes covariance_oracles.csv: case, i, j, value (0-based i >= j).
suppressPackageStartupMessages(library(nlme))

out <- data.frame(case = character(), i = integer(), j = integer(), value = numeric())
add <- function(name, m) {
  for (i in seq_len(nrow(m))) for (j in seq_len(i)) {
    out[nrow(out) + 1, ] <<- list(name, i - 1L, j - 1L, m[i, j])
  }
}
cm <- function(struct, data) {
  corMatrix(Initialize(struct, data = data))
}

one <- data.frame(t = 1:5)
# AR(1), rho 0.6, variance 2.
add("AR1", 2 * cm(corAR1(0.6, form = ~ t), one))
add("AR1neg", 1.5 * cm(corAR1(-0.55, form = ~ t), one))
# Compound symmetry with correlation 0.35 and total variance 2 (CS with a
# leading variance: sigma^2 = 2 (1 - 0.35), covariance 2 * 0.35).
add("CS", 2 * cm(corCompSymm(0.35, form = ~ 1), data.frame(t = 1:4)))
# UNR: general correlations with standard deviations 1, sqrt 2, sqrt 3.
sds <- sqrt(c(1, 2, 3))
r <- cm(corSymm(c(0.5, 0.3, 0.4), form = ~ 1), data.frame(t = 1:3))
add("UNR", diag(sds) %*% r %*% diag(sds))
# Spatial correlations of four points in the plane, variance 2.
pts <- data.frame(x = c(0, 1, 2.5, 0.3), y = c(0, 0.5, 1, 2))
add("EXP", 2 * cm(corExp(1.3, form = ~ x + y), pts))
add("GAU", 2 * cm(corGaus(1.6, form = ~ x + y), pts))
add("SPH", 2 * cm(corSpher(2.0, form = ~ x + y), pts))
add("LIN", 2 * cm(corLin(2.5, form = ~ x + y, nugget = FALSE), pts))
# ARMA(1,1): phi 0.6, theta 0.3; correlations of lags 0..4.
acf <- ARMAacf(ar = 0.6, ma = 0.3, lag.max = 4)
add("ARMA", 2 * toeplitz(as.numeric(acf)))
# TOEP with variance 2 and lag covariances 0.5, 0.2 (band 3, order 4).
add("TOEP", toeplitz(c(2, 0.5, 0.2, 0)))
# FA(2) of order 4: Lambda Lambda' + diag(1, 2, 3, 4).
L <- matrix(c(0.9, 0, 0.4, 0.8, -0.3, 0.5, 0.6, 0.2), 4, 2, byrow = TRUE)
add("FA", L %*% t(L) + diag(c(1, 2, 3, 4)))
# UN(2) (x) AR(1) of order 3 and UN(2) (x) UN(2).
U <- matrix(c(2, 0.5, 0.5, 3), 2, 2)
add("UNxAR1", kronecker(U, toeplitz(0.6^(0:2))))
add("UNxUN", kronecker(U, matrix(c(1, 0.3, 0.3, 2), 2, 2)))

write.csv(out, "covariance_oracles.csv", row.names = FALSE)
