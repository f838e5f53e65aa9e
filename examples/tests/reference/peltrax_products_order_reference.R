# The direct products of a crossing of half and time on the sleep study
# (examples/data/sleep_halves.csv) follow the crossing as written: the first
# variable indexes the unstructured factor, whatever the CLASS order.
#   half*time: V = U(half, 2x2) (x) C(time, 5x5)
#   time*half: V = U(time, 5x5) (x) C(half, 2x2)
# C is AR(1) with the magnitude |rho|^|i-j|, or CS. R-side: V per subject is
# the product itself; G-side: the product plus s2 I. The rows of a subject
# are in the order (half, time) with time fastest, so U(time) (x) C(half)
# is kronecker(C, U) in that order. Written out by hand: -2 REML log
# likelihood minimised by optim.
# Run from the checkout: Rscript examples/tests/reference/peltrax_products_order_reference.R
d <- read.csv("examples/data/sleep_halves.csv")
d <- d[order(d$Subject, d$half, d$time), ]
X <- model.matrix(~ factor(half), d)
y <- d$Reaction
subj <- split(seq_len(nrow(d)), d$Subject)
p <- ncol(X)

reml <- function(Vof) {
  function(th) {
    V <- Vof(th)
    ch <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(ch)) return(1e10)
    ld <- 0; XtVX <- matrix(0, p, p); XtVy <- rep(0, p); ytVy <- 0
    for (s in subj) {
      Xi <- backsolve(ch, X[s, ], transpose = TRUE)
      yi <- backsolve(ch, y[s], transpose = TRUE)
      ld <- ld + 2 * sum(log(diag(ch)))
      XtVX <- XtVX + crossprod(Xi); XtVy <- XtVy + crossprod(Xi, yi); ytVy <- ytVy + sum(yi^2)
    }
    beta <- tryCatch(solve(XtVX, XtVy), error = function(e) NULL)
    if (is.null(beta)) return(1e10)
    ld + as.numeric(determinant(XtVX)$modulus) + ytVy - sum(XtVy * beta) + (nrow(X) - p) * log(2 * pi)
  }
}
ar <- function(rho, k) abs(rho)^abs(outer(1:k, 1:k, "-"))
cs <- function(c, k) { m <- matrix(c, k, k); diag(m) <- 1; m }
# U = L L' with a log diagonal, from k(k+1)/2 numbers (row by row).
chol_un <- function(t, k) {
  L <- matrix(0, k, k); at <- 1
  for (i in 1:k) for (j in 1:i) { L[i, j] <- if (i == j) exp(t[at]) else t[at]; at <- at + 1 }
  L %*% t(L)
}
un <- function(v, k) { m <- matrix(0, k, k); at <- 1
  for (i in 1:k) for (j in 1:i) { m[i, j] <- v[at]; m[j, i] <- v[at]; at <- at + 1 }; m }
fit <- function(obj, start) {
  o <- optim(start, obj, method = "BFGS", control = list(maxit = 20000, reltol = 1e-15))
  for (k in 1:6) {
    o <- optim(o$par, obj, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-16))
    o <- optim(o$par, obj, method = "BFGS", control = list(maxit = 20000, reltol = 1e-16))
  }
  o
}
# Starts: U diagonal from the variance of the response, no correlation.
diag_start <- function(k) { t <- numeric(k * (k + 1) / 2); t[cumsum(1:k)] <- log(sqrt(2000)); t }
out <- NULL
add <- function(model, value) out <<- rbind(out, data.frame(model = model, quantity = "m2ll", name = "", value = value))

# R-side fits.
o <- fit(reml(function(t) kronecker(chol_un(t[1:3], 2), ar(plogis(t[4]), 5))), c(diag_start(2), 0))
add("rside half*time un@ar(1)", o$value)
o <- fit(reml(function(t) kronecker(ar(plogis(t[16]), 2), chol_un(t[1:15], 5))), c(diag_start(5), 0))
add("rside time*half un@ar(1)", o$value)
rside <- chol_un(o$par[1:15], 5)[upper.tri(diag(5), diag = TRUE)]
rside <- c(rside, o$par[16])
o <- fit(reml(function(t) kronecker(chol_un(t[1:3], 2), cs(-0.25 + 1.25 * plogis(t[4]), 5))), c(diag_start(2), 0))
add("rside half*time un@cs", o$value)
# G-side time*half: an interior optimum (s2 > 0), from the R-side fit. Only
# V need be positive definite: the optimum's U is not (one eigenvalue < 0),
# so U is free here.
o <- fit(reml(function(t) kronecker(ar(plogis(t[16]), 2), un(t[1:15], 5)) + exp(t[17]) * diag(10)),
         c(rside, log(100)))
add("gside time*half un@ar(1)", o$value)
# The G-side criterion at given values (the PARMS of the tests).
u2 <- c(1200, 700, 3700)
u5 <- c(1800, 1500, 2500, 1000, 1400, 1600, 1500, 1700, 1600, 2800, 1400, 1200, 1500, 2900, 3700)
add("gside half*time un@ar(1) at", reml(function(t) kronecker(un(u2, 2), ar(0.77, 5)) + 50 * diag(10))(0))
add("gside time*half un@ar(1) at", reml(function(t) kronecker(ar(0.4, 2), un(u5, 5)) + 160 * diag(10))(0))
write.csv(out, "examples/tests/reference/peltrax_products_order_reference.csv", row.names = FALSE)
print(out, digits = 12)
