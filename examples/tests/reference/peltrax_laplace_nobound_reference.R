# Reference values of examples/peltrax_laplace_nobound.ovr: random
# intercepts whose variance, left unbounded (NOBOUND), is taken below 0.
# A normal response whose groups' means vary less than its residuals allow:
# the Laplace criterion is its exact -2 log L, log|V| + r'V^-1 r + n log 2 pi
# with V = s2 J + sigma2 I per group, and its optimum lies at s2 < 0 (V
# stays positive definite while sigma2 + m s2 > 0).
# A binomial response whose herds vary less than binomial sampling alone
# would make them. The Laplace criterion continues past a variance of 0:
#   -2 log L = sum_s [ -2 log f(y_s | u_s) + u_s^2 / s2 + log(1 + s2 K_s) ]
# at each herd's stationary point u_s = -s2 a(u_s) (a the derivative of
# -log f by u, K its second derivative), with u_s^2 / s2 written s2 a^2, so
# that the same expression holds at s2 = 0 (no herd effect, the glm fit) and
# for s2 < 0 (there a maximum of h in u), where 1 + s2 K_s must stay above 0.
# Run from the repository root:
#   Rscript examples/tests/reference/peltrax_laplace_nobound_reference.R
dir <- "examples/data"
out <- "examples/tests/reference/peltrax_laplace_nobound_reference.csv"

# Data: 30 herds of 4 pens, 12 animals a pen; within a herd the pens' counts
# are pushed apart in pairs (one up, one down), so the herds' totals vary
# less than binomial: a negative intraclass correlation.
set.seed(20261216)
nh <- 30; m <- 4
d <- data.frame(herd = rep(1:nh, each = m), x = round(rep(c(-1.5, -0.5, 0.5, 1.5), nh) + rnorm(nh * m, sd = 0.2), 3))
d$n <- 12
p <- plogis(-0.4 + 0.5 * d$x)
base <- round(d$n * p)
push <- unlist(lapply(1:nh, function(h) { k <- sample(c(0, 0, 1), 1); c(k, -k, -k, k)[sample(4)] }))
d$y <- pmin(pmax(base + push, 0), d$n)
write.csv(d, file.path(dir, "even_herds.csv"), row.names = FALSE, quote = FALSE)

ll <- function(y, n, eta) y * eta - n * log1p(exp(eta)) + lchoose(n, y)

crit <- function(beta, s2) {
  tot <- 0
  for (rows in split(seq_len(nrow(d)), d$herd)) {
    y <- d$y[rows]; n <- d$n[rows]; eta0 <- beta[1] + beta[2] * d$x[rows]
    a <- function(u) -sum(y - n * plogis(eta0 + u))
    K <- function(u) { p <- plogis(eta0 + u); sum(n * p * (1 - p)) }
    u <- 0
    for (it in 1:100) {  # Newton on F(u) = u + s2 a(u)
      F <- u + s2 * a(u); step <- F / (1 + s2 * K(u)); u <- u - step
      if (abs(step) < 1e-15) break
    }
    k <- 1 + s2 * K(u)
    if (!(k > 0)) return(Inf)
    tot <- tot - 2 * sum(ll(y, n, eta0 + u)) + s2 * a(u)^2 + log(k)
  }
  tot
}

rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = sprintf("%.17g", value))

# The free fit: the binomial criterion's minimum below 0 lies close to the
# edge where 1 + s2 K of a herd nears 0 (log(1 + s2 K) pulls it down, the
# herd's stationary point moving away from 0 pushes it back up).
f3 <- function(p) crit(p[1:2], p[3])
o <- optim(c(-0.38, 0.47, -0.05), f3, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
o <- optim(o$par, f3, method = "BFGS", control = list(reltol = 1e-16, maxit = 1000, ndeps = rep(1e-7, 3)))
stopifnot(o$par[3] < 0)
add("free", "m2ll", "", o$value)
add("free", "estimate", "Intercept", o$par[1]); add("free", "estimate", "x", o$par[2])
add("free", "covparm", "Intercept", o$par[3])

# The variance held at -0.02: the fixed effects minimise the criterion.
f2 <- function(b) crit(b, -0.02)
o2 <- optim(c(-0.4, 0.4), f2, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
o2 <- optim(o2$par, f2, method = "BFGS", control = list(reltol = 1e-16, maxit = 1000, ndeps = rep(1e-6, 2)))
add("held", "m2ll", "", o2$value)
add("held", "estimate", "Intercept", o2$par[1]); add("held", "estimate", "x", o2$par[2])
add("held", "covparm", "Intercept", -0.02)

# With the bound of 0 the variance stops there: glm's fit without herds.
g0 <- glm(cbind(y, n - y) ~ x, data = d, family = binomial)
add("bounded", "m2ll", "", -2 * as.numeric(logLik(g0)))
add("bounded", "estimate", "Intercept", coef(g0)[1]); add("bounded", "estimate", "x", coef(g0)[2])
add("bounded", "covparm", "Intercept", 0)
stopifnot(abs(crit(coef(g0), 0) + 2 * as.numeric(logLik(g0))) < 1e-9)
# There the criterion curves down along the variance (its second derivative
# is negative): the Hessian has no inverse in that direction, and the
# variance has no standard error.
suppressPackageStartupMessages(library(numDeriv))
Hb <- hessian(function(p) crit(p[1:2], p[3]), c(coef(g0), 0))
stopifnot(Hb[3, 3] < 0)
add("bounded", "hessian", "covparm", Hb[3, 3])

# The normal response: 25 groups of 4 whose residuals are pulled towards
# their group's mean's opposite (a negative intraclass correlation).
set.seed(1216)
ng <- 25; mg <- 4
e <- data.frame(g = rep(1:ng, each = mg), x = round(rnorm(ng * mg), 3))
w <- rnorm(ng * mg)
wbar <- ave(w, e$g)
e$y <- round(2 + 0.5 * e$x + w - 0.7 * wbar, 4)
write.csv(e, file.path(dir, "even_groups.csv"), row.names = FALSE, quote = FALSE)
X <- cbind(1, e$x)
ml <- function(p) {
  b <- p[1:2]; s2 <- p[3]; sig <- p[4]
  if (!(sig > 0) || !(sig + mg * s2 > 0)) return(Inf)
  tot <- 0
  for (rows in split(seq_len(nrow(e)), e$g)) {
    r <- e$y[rows] - drop(X[rows, ] %*% b); V <- s2 + diag(sig, length(rows))
    tot <- tot + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r))
  }
  tot + nrow(e) * log(2 * pi)
}
o <- optim(c(coef(lm(y ~ x, data = e)), 0, var(e$y)), ml, method = "Nelder-Mead",
           control = list(reltol = 1e-15, maxit = 8000))
o <- optim(o$par, ml, method = "BFGS", control = list(reltol = 1e-16, maxit = 1000, ndeps = rep(1e-6, 4)))
stopifnot(o$par[3] < 0)
add("normal", "m2ll", "", o$value)
add("normal", "estimate", "Intercept", o$par[1]); add("normal", "estimate", "x", o$par[2])
add("normal", "covparm", "Intercept", o$par[3]); add("normal", "covparm", "Residual", o$par[4])
# The standard errors of a variance estimated at 0 (the binary answers of
# examples/peltrax_laplace_singular.ovr, glm's fit): twice the inverse of the
# Hessian of the criterion at the estimates. The criterion continued past 0
# is smooth there, so its Hessian is that of central differences.
fl <- read.csv(file.path(dir, "flat_binary.csv"))
d <- data.frame(herd = fl$s, x = fl$x, n = 1, y = fl$y)
gf <- glm(y ~ x, data = fl, family = binomial)
p0 <- c(coef(gf), 0)
H <- hessian(function(p) crit(p[1:2], p[3]), p0)
se <- sqrt(diag(2 * solve(H)))
add("flat_at_0", "m2ll", "", crit(coef(gf), 0))
add("flat_at_0", "stderr", "Intercept", se[1]); add("flat_at_0", "stderr", "x", se[2])
add("flat_at_0", "stderr", "covparm", se[3])
# The variance on its bound of 0 is held there for the covariance of the
# fixed effects (its row of the Hessian left out): their standard errors
# are glm's, which glmer's singular fit reports too.
sg <- sqrt(diag(vcov(gf)))
gm <- suppressMessages(lme4::glmer(y ~ x + (1 | s), data = fl, family = binomial))
stopifnot(lme4::isSingular(gm), max(abs(sqrt(diag(as.matrix(vcov(gm)))) - sg)) < 1e-4)
add("flat_held_at_0", "stderr", "Intercept", sg[1]); add("flat_held_at_0", "stderr", "x", sg[2])
write.csv(do.call(rbind, rows), out, row.names = FALSE)
print(do.call(rbind, rows))
