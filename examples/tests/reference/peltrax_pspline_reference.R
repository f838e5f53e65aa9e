# Reference values of the P-spline fit of the PELTRAX spatial example
# (examples/peltrax_spatial.ovr, last step) and its data
# (examples/data/pspline_curve.csv, written here). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_pspline_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The mixed-model form of the P-spline written out: a cubic B-spline basis B
# (splines::splineDesign) over ten equally spaced interior knots of x's
# range, with three knots beyond each end; the third-difference penalty
# P = D'D; the basis transform T = P^- D' with the generalised inverse that
# inverts P's leading L - 3 rows and columns and leaves the rest 0; Z = B T
# with u ~ N(0, s2 I). The REML criterion of y = b0 + b1 x + Z u + e is
# minimised densely.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(splines))
options(digits = 17)

set.seed(314159)
n <- 80
d <- data.frame(x = round(runif(n, 0, 10), 2))
d$y <- round(sin(d$x) + 0.1 * d$x + rnorm(n, sd = 0.3), 3)
write.csv(d, file.path(data_dir, "pspline_curve.csv"), row.names = FALSE, quote = FALSE)
d <- read.csv(file.path(data_dir, "pspline_curve.csv"))

S <- 3; R <- 10; t <- 3
lower <- min(d$x); upper <- max(d$x)
h <- (upper - lower) / (R + 1)
e <- 1.110223024625157e-14; f <- lower - e
while (!(f < lower)) { e <- e * 10; f <- lower - e }
e <- 1.110223024625157e-14; g <- upper + e
while (!(g > upper)) { e <- e * 10; g <- upper + e }
b <- R + S + max(S, 1)
knots <- sapply(0:(b - 1), function(k) {
  j <- k + 1 - S
  if (j <= 0) f + j * h else if (j <= R) lower + j * h else g + (j - R - 1) * h
})
# Basis function j spans knots j - 1 .. j + S: one knot more at each end.
B <- splineDesign(c(knots[1] - h, knots, knots[b] + h), d$x, ord = S + 1)
L <- ncol(B)
stopifnot(L == S + R + 1)
D <- diff(diag(L), differences = t)
P <- crossprod(D)
Pg <- matrix(0, L, L)
k <- L - t
Pg[1:k, 1:k] <- solve(P[1:k, 1:k])
Z <- B %*% Pg %*% t(D)
X <- cbind(1, d$x)
criterion <- function(par) {
  if (any(par <= 0)) return(1e10)
  V <- par[1] * tcrossprod(Z) + diag(par[2], n)
  ch <- chol(V); Vi <- chol2inv(ch)
  A <- t(X) %*% Vi %*% X
  beta <- solve(A, t(X) %*% Vi %*% d$y)
  r <- d$y - X %*% beta
  2 * sum(log(diag(ch))) + as.numeric(t(r) %*% Vi %*% r) + as.numeric(determinant(A)$modulus) +
    (n - 2) * log(2 * pi)
}
o <- optim(c(0.5, 0.1), criterion, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-15))
o <- optim(o$par, criterion, method = "BFGS", control = list(maxit = 2000, reltol = 1e-16))
o <- optim(o$par, criterion, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-16))
par <- o$par
add("curve_pspline", "m2rll", "", criterion(par))
add("curve_pspline", "covparm", "Var[PSpline(x)]", par[1])
add("curve_pspline", "covparm", "Residual", par[2])
V <- par[1] * tcrossprod(Z) + diag(par[2], n)
Vi <- solve(V)
beta <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% d$y)
add("curve_pspline", "fixed", "Intercept", beta[1])
add("curve_pspline", "fixed", "x", beta[2])
for (k in seq_len(b)) add("curve_pspline", "knot", k, knots[k])
write_reference("peltrax_pspline_reference.csv")
