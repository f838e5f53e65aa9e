# Reference values of examples/peltrax_laplace_singular.ovr: fits whose G is
# singular. The Laplace criterion and the adaptive quadrature are written out
# here with u = Lambda v (G = Lambda Lambda', Lambda possibly singular), the
# form in which a singular G needs no inverse:
#   -2 log L = sum_s [ -2 log f(y_s | Lambda v_s) + v_s'v_s + log|I + Lambda'K_s Lambda| ]
# at each subject's mode v_s, K_s the curvature of -log f. Where the model is
# glmer's (binary and Poisson with canonical links) glmer's fits are the
# check of the free fits. Run from the repository root:
#   Rscript examples/tests/reference/peltrax_laplace_singular_reference.R
suppressPackageStartupMessages({ library(lme4); library(statmod) })
dir <- "examples/data"
out <- "examples/tests/reference/peltrax_laplace_singular_reference.csv"

# Data: binary answers of 40 subjects without any subject effect (the
# variance's estimate lies on its bound), and counts of 30 subjects whose
# intercept and slope effects are one effect (G of rank 1).
set.seed(20261218)
ns <- 40; m <- 6
flat <- data.frame(s = rep(1:ns, each = m), x = round(rep(seq(-1, 1, length.out = m), ns) + rnorm(ns * m, sd = 0.3), 4))
flat$y <- rbinom(nrow(flat), 1, plogis(-0.3 + 0.8 * flat$x))
write.csv(flat, file.path(dir, "flat_binary.csv"), row.names = FALSE, quote = FALSE)

set.seed(7)
nc <- 30; mc <- 8
b <- rnorm(nc, sd = 0.6)
ridge <- data.frame(s = rep(1:nc, each = mc), x = rep(seq(-1, 1, length.out = mc), nc))
ridge$y <- rpois(nrow(ridge), exp(0.5 + 0.3 * ridge$x + b[ridge$s] * (1 + 0.5 * ridge$x)))
write.csv(ridge, file.path(dir, "ridge_counts.csv"), row.names = FALSE, quote = FALSE)

# log f(y | eta) with its constant, and the curvature weights.
fam <- list(
  binary  = list(ll = function(y, eta) y * eta - log1p(exp(eta)), w = function(eta) { p <- plogis(eta); p * (1 - p) },
                 mu = plogis),
  poisson = list(ll = function(y, eta) y * eta - exp(eta) - lgamma(y + 1), w = function(eta) exp(eta), mu = exp))

# One subject's mode v (Newton on h(v) = -log f + v'v/2).
mode_v <- function(f, y, X, Z, beta, Lam) {
  q <- ncol(Z); v <- rep(0, q); ZL <- Z %*% Lam
  h <- function(v) { eta <- drop(X %*% beta + ZL %*% v); -sum(f$ll(y, eta)) + sum(v^2) / 2 }
  for (it in 1:200) {
    eta <- drop(X %*% beta + ZL %*% v)
    g <- -crossprod(ZL, y - f$mu(eta)) + v
    H <- diag(q) + crossprod(ZL, f$w(eta) * ZL)
    step <- drop(solve(H, g))
    t <- 1
    while (h(v - t * step) > h(v) + 1e-12 && t > 1e-8) t <- t / 2
    v <- v - t * step
    if (max(abs(step)) < 1e-13) break
  }
  eta <- drop(X %*% beta + ZL %*% v)
  list(v = v, eta = eta, H = diag(q) + crossprod(ZL, f$w(eta) * ZL), ZL = ZL)
}

# -2 log L by Laplace (n = 0) or adaptive quadrature with n points a dimension.
crit <- function(f, d, beta, Lam, n = 0) {
  tot <- 0
  gh <- if (n > 0) gauss.quad(n, "hermite") else NULL
  for (s in split(seq_len(nrow(d$y)), d$s)) {
    y <- d$y[s, 1]; X <- d$X[s, , drop = FALSE]; Z <- d$Z[s, , drop = FALSE]
    md <- mode_v(f, y, X, Z, beta, Lam)
    q <- length(md$v)
    if (n == 0) {
      tot <- tot - 2 * sum(f$ll(y, md$eta)) + sum(md$v^2) + as.numeric(determinant(md$H)$modulus)
    } else {
      R <- t(chol(solve(md$H)))
      grid <- as.matrix(expand.grid(rep(list(seq_len(n)), q)))
      vals <- apply(grid, 1, function(k) {
        z <- gh$nodes[k]; v <- md$v + sqrt(2) * drop(R %*% z)
        eta <- drop(X %*% beta + md$ZL %*% v)
        sum(f$ll(y, eta)) - sum(v^2) / 2 + sum(z^2) + sum(log(gh$weights[k]))
      })
      P <- max(vals)
      T <- -log(sum(exp(vals - P))) - P + 0.5 * (q * log(2 * pi) - (q * log(2) - as.numeric(determinant(md$H)$modulus)))
      tot <- tot + 2 * T
    }
  }
  tot
}

rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = sprintf("%.17g", value))

dflat <- list(y = cbind(flat$y), X = cbind(1, flat$x), Z = cbind(rep(1, nrow(flat))), s = flat$s)
dridge <- list(y = cbind(ridge$y), X = cbind(1, ridge$x), Z = cbind(1, ridge$x), s = ridge$s)

# Free fits of the flat data: glmer puts the variance on its bound; the
# criterion is then glm's -2 log L.
gf <- glmer(y ~ x + (1 | s), data = flat, family = binomial)
stopifnot(isSingular(gf))
g0 <- glm(y ~ x, data = flat, family = binomial)
add("flat", "m2ll", "", -2 * as.numeric(logLik(g0)))
add("flat", "estimate", "Intercept", coef(g0)[1]); add("flat", "estimate", "x", coef(g0)[2])
add("flat", "covparm", "Intercept", VarCorr(gf)$s[1])
add("flat", "glmer_m2ll", "", deviance(gf))

# The counts with G held at a matrix of rank 1: the fixed effects that
# minimise the written-out criterion, by Laplace and by quadrature (3 points).
Gh <- matrix(c(0.36, 0.18, 0.18, 0.09), 2)
Lh <- matrix(c(0.6, 0.3, 0, 0), 2)  # the lower factor of Gh, its second column zero
stopifnot(max(abs(Lh %*% t(Lh) - Gh)) < 1e-15)
for (n in c(0, 3)) {
  model <- if (n == 0) "ridge_held" else "ridge_held_q3"
  fb <- function(b) tryCatch(crit(fam$poisson, dridge, b, Lh, n), error = function(e) 1e10)
  o <- optim(c(0.5, 0.3), fb, method = "Nelder-Mead", control = list(reltol = 1e-12, maxit = 4000))
  o <- optim(o$par, fb, method = "BFGS", control = list(reltol = 1e-16, maxit = 500, ndeps = c(1e-5, 1e-5)))
  add(model, "m2ll", "", o$value)
  add(model, "estimate", "Intercept", o$par[1]); add(model, "estimate", "x", o$par[2])
}
# The counts with G free: glmer's fit is singular (the slope effect a
# multiple of the intercept's). The written-out criterion minimised over the
# fixed effects and Lambda = [l11 0; l21 l22] from glmer's estimates; G =
# Lambda Lambda' is reported as the unstructured elements.
gr <- glmer(y ~ x + (x | s), data = ridge, family = poisson, control = glmerControl(optimizer = "bobyqa"))
stopifnot(isSingular(gr))
lam_of <- function(t) matrix(c(t[1], t[2], 0, t[3]), 2)
fc <- function(p) tryCatch(crit(fam$poisson, dridge, p[1:2], lam_of(p[3:5])), error = function(e) 1e10)
th <- getME(gr, "theta")
o <- optim(c(fixef(gr), th[1], th[2], 1e-3), fc, method = "Nelder-Mead",
           control = list(reltol = 1e-14, maxit = 6000))
o <- optim(o$par, fc, method = "BFGS", control = list(reltol = 1e-16, maxit = 500, ndeps = rep(1e-5, 5)))
G <- lam_of(o$par[3:5]) %*% t(lam_of(o$par[3:5]))
add("ridge_chol", "m2ll", "", o$value)
add("ridge_chol", "glmer_m2ll", "", -2 * as.numeric(logLik(gr)))
add("ridge_chol", "estimate", "Intercept", o$par[1]); add("ridge_chol", "estimate", "x", o$par[2])
add("ridge_chol", "g", "UN(1,1)", G[1, 1]); add("ridge_chol", "g", "UN(2,1)", G[2, 1]); add("ridge_chol", "g", "UN(2,2)", G[2, 2])
write.csv(do.call(rbind, rows), out, row.names = FALSE)
print(do.call(rbind, rows))
