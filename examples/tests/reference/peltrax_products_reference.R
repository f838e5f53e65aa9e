# Direct-product covariance structures of a G-side effect half*time on the
# sleep study: the fixture examples/data/sleep_halves.csv (half = 1 for days
# 0-4 and 2 for days 5-9, time = days mod 5) and the REML fits of
#   Reaction = half + Z b + e,  b ~ N(0, U (x) C) per subject,  e ~ N(0, s2 I),
# U the 2x2 unstructured factor of half, C the 5x5 factor of time (AR(1),
# CS, or UN with C[1,1] = 1). Each subject has one row per (half, time)
# level, so Z is the identity in the order (half, time) with time fastest.
# Written out by hand: -2 REML log likelihood minimised by optim. The end of
# the script writes the crossing-order grid to a second file.
# Run from the checkout: Rscript examples/tests/reference/peltrax_products_reference.R
d <- read.csv("examples/data/sleepstudy.csv")
d$half <- ifelse(d$Days < 5, 1, 2)
d$time <- d$Days %% 5
d <- d[order(d$Subject, d$half, d$time), ]
write.csv(d[, c("Reaction", "Days", "Subject", "half", "time")], "examples/data/sleep_halves.csv", row.names = FALSE)

X <- model.matrix(~ factor(half), d)
y <- d$Reaction
subj <- split(seq_len(nrow(d)), d$Subject)
p <- ncol(X)

reml <- function(Vof) {
  function(th) {
    V <- Vof(th)
    if (is.null(V)) return(1e10)
    ld <- 0; XtVX <- matrix(0, p, p); XtVy <- rep(0, p); ytVy <- 0
    for (s in subj) {
      ch <- tryCatch(chol(V), error = function(e) NULL)
      if (is.null(ch)) return(1e10)
      Xi <- backsolve(ch, X[s, ], transpose = TRUE)
      yi <- backsolve(ch, y[s], transpose = TRUE)
      ld <- ld + 2 * sum(log(diag(ch)))
      XtVX <- XtVX + crossprod(Xi); XtVy <- XtVy + crossprod(Xi, yi); ytVy <- ytVy + sum(yi^2)
    }
    beta <- tryCatch(solve(XtVX, XtVy), error = function(e) NULL)
    if (is.null(beta)) return(1e10)
    r2 <- ytVy - sum(XtVy * beta)
    ld + as.numeric(determinant(XtVX)$modulus) + r2 + (nrow(X) - p) * log(2 * pi)
  }
}
ar <- function(rho) rho^abs(outer(0:4, 0:4, "-"))
cs <- function(c) { m <- matrix(c, 5, 5); diag(m) <- 1; m }
un <- function(v, k) { m <- matrix(0, k, k); at <- 1
  for (i in 1:k) for (j in 1:i) { m[i, j] <- v[at]; m[j, i] <- v[at]; at <- at + 1 }; m }
out <- NULL

# UN@CS: the REML fit, in unconstrained parameters (U = L L' with a log
# diagonal, the correlation in (-1/4, 1), s2 = exp).
chol2 <- function(t) { L <- matrix(c(exp(t[1]), t[2], 0, exp(t[3])), 2); L %*% t(L) }
obj <- reml(function(t) kronecker(chol2(t[1:3]), cs(-0.25 + 1.25 * plogis(t[4]))) + exp(t[5]) * diag(10))
o <- optim(c(log(30), 10, log(50), 0, log(500)), obj, method = "BFGS", control = list(maxit = 10000, reltol = 1e-15))
for (k in 1:3) o <- optim(o$par, obj, method = "BFGS", control = list(maxit = 10000, reltol = 1e-16))
U <- chol2(o$par[1:3])
out <- rbind(out, data.frame(model = "un@cs", quantity = "m2ll", name = "", value = o$value),
             data.frame(model = "un@cs", quantity = "est", name = c("UN(1,1)", "UN(2,1)", "UN(2,2)", "Corr", "Residual"),
                        value = c(U[1, 1], U[2, 1], U[2, 2], -0.25 + 1.25 * plogis(o$par[4]), exp(o$par[5]))))

# UN@AR(1) and UN@UN: the criterion at given points, the values of the
# PARMS statements of the example (the second factor of UN@UN starts with
# its held entry 1).
u <- c(1200, 700, 3700)
pt <- list("un@ar(1)" = function() kronecker(un(u, 2), ar(0.77)) + 50 * diag(10),
           "un@un" = function() kronecker(un(u, 2), un(c(1, 0.8, 1.3, 0.4, 0.7, 0.8, 0.6, 0.9, 0.9, 1.6, 0.5, 0.6,
                                                        0.8, 1.5, 2), 5)) + 50 * diag(10))
for (name in names(pt))
  out <- rbind(out, data.frame(model = name, quantity = "m2ll_at", name = "", value = reml(function(t) pt[[name]]())(0)))
# UN@UN without a residual variance of its own (the R-side form, V = U (x) C
# with C[1,1] = 1): its REML optimum is a point of the G-side model, whose
# residual variance may go to 0, so the G-side fit reaches it or goes below.
cun <- function(t) { L <- matrix(0, 5, 5); L[lower.tri(L, diag = TRUE)] <- c(1, t); L %*% t(L) }
obj <- reml(function(t) kronecker(chol2(t[1:3]), cun(t[4:17])))
st <- c(log(35), 20, log(55), 0.8, 0.8, 0.6, 0.6, 0.7, 0.3, 0.2, 0.1, 0.7, 0.1, 0.1, 0.6, 0.1, 0.6)
o <- optim(st, obj, method = "BFGS", control = list(maxit = 20000, reltol = 1e-15))
for (k in 1:8) {
  o <- optim(o$par, obj, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-16))
  o <- optim(o$par, obj, method = "BFGS", control = list(maxit = 20000, reltol = 1e-16))
}
out <- rbind(out, data.frame(model = "un@un", quantity = "rside_m2ll", name = "", value = o$value))
write.csv(out, "examples/tests/reference/peltrax_products_reference.csv", row.names = FALSE)
print(out, digits = 10)

# The crossing as written: the first variable of half*time or time*half
# indexes the unstructured factor, whatever the CLASS order.
#   half*time: V = U(half, 2x2) (x) C(time, 5x5)
#   time*half: V = U(time, 5x5) (x) C(half, 2x2)
# C is AR(1) with the magnitude |rho|^|i-j|, or CS. R-side: V per subject is
# the product itself; G-side: the product plus s2 I. The rows of a subject
# are in the order (half, time) with time fastest, so U(time) (x) C(half)
# is kronecker(C, U) in that order. Written to
# peltrax_products_order_reference.csv.
arm <- function(rho, k) abs(rho)^abs(outer(1:k, 1:k, "-"))
csk <- function(c, k) { m <- matrix(c, k, k); diag(m) <- 1; m }
# U = L L' with a log diagonal, from k(k+1)/2 numbers (row by row).
chol_un <- function(t, k) {
  L <- matrix(0, k, k); at <- 1
  for (i in 1:k) for (j in 1:i) { L[i, j] <- if (i == j) exp(t[at]) else t[at]; at <- at + 1 }
  L %*% t(L)
}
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
out <- NULL  # the second file
add <- function(model, value) out <<- rbind(out, data.frame(model = model, quantity = "m2ll", name = "", value = value))

# R-side fits.
o <- fit(reml(function(t) kronecker(chol_un(t[1:3], 2), arm(plogis(t[4]), 5))), c(diag_start(2), 0))
add("rside half*time un@ar(1)", o$value)
o <- fit(reml(function(t) kronecker(arm(plogis(t[16]), 2), chol_un(t[1:15], 5))), c(diag_start(5), 0))
add("rside time*half un@ar(1)", o$value)
rside <- chol_un(o$par[1:15], 5)[upper.tri(diag(5), diag = TRUE)]
rside <- c(rside, o$par[16])
o <- fit(reml(function(t) kronecker(chol_un(t[1:3], 2), csk(-0.25 + 1.25 * plogis(t[4]), 5))), c(diag_start(2), 0))
add("rside half*time un@cs", o$value)
# G-side time*half: an interior optimum (s2 > 0), from the R-side fit. Only
# V need be positive definite: the optimum's U is not (one eigenvalue < 0),
# so U is free here.
o <- fit(reml(function(t) kronecker(arm(plogis(t[16]), 2), un(t[1:15], 5)) + exp(t[17]) * diag(10)),
         c(rside, log(100)))
add("gside time*half un@ar(1)", o$value)
# The G-side criterion at given values (the PARMS of the tests).
u2 <- c(1200, 700, 3700)
u5 <- c(1800, 1500, 2500, 1000, 1400, 1600, 1500, 1700, 1600, 2800, 1400, 1200, 1500, 2900, 3700)
add("gside half*time un@ar(1) at", reml(function(t) kronecker(un(u2, 2), arm(0.77, 5)) + 50 * diag(10))(0))
add("gside time*half un@ar(1) at", reml(function(t) kronecker(arm(0.4, 2), un(u5, 5)) + 160 * diag(10))(0))
write.csv(out, "examples/tests/reference/peltrax_products_order_reference.csv", row.names = FALSE)
print(out, digits = 12)
