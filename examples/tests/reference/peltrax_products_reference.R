# Direct-product covariance structures of a G-side effect half*time on the
# sleep study: the fixture examples/data/sleep_halves.csv (half = 1 for days
# 0-4 and 2 for days 5-9, time = days mod 5) and the REML fits of
#   Reaction = half + Z b + e,  b ~ N(0, U (x) C) per subject,  e ~ N(0, s2 I),
# U the 2x2 unstructured factor of half, C the 5x5 factor of time (AR(1),
# CS, or UN with C[1,1] = 1). Each subject has one row per (half, time)
# level, so Z is the identity in the order (half, time) with time fastest.
# Written out by hand: -2 REML log likelihood minimised by optim.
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
