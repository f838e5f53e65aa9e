# Reference values of the posterior sampler's tests:
#  - the balanced one-way data set (oneway.csv) and its posterior moments
#    under a flat prior on (sigma_u^2, sigma_e^2), by numerical integration
#    of the restricted likelihood (oneway_posterior.csv);
#  - the restricted likelihood at a few points, checked against lme4's
#    REMLcrit (oneway_reml.csv);
#  - log densities of the four component kinds (log_densities.csv);
#  - the first variates of the generator for a fixed seed (variates.csv).
# Run: Rscript posterior_oracle.R (writes the CSV files beside it).
suppressMessages({library(lme4); library(mvtnorm); library(numDeriv)})
options(digits = 17)

set.seed(20261215)
a <- 8; n <- 5
g <- rep(seq_len(a), each = n)
y <- 10 + rep(rnorm(a, sd = 1.5), each = n) + rnorm(a * n, sd = 1)
write.csv(data.frame(g = g, y = round(y, 6)), "oneway.csv", row.names = FALSE)
y <- round(y, 6)
N <- a * n
ybar <- tapply(y, g, mean)
SSB <- n * sum((ybar - mean(y))^2)
SSW <- sum((y - ybar[g])^2)

# -2 REML log-likelihood with the constant (N - 1) log(2 pi), dense.
reml <- function(su, se) {
  V <- diag(se, N) + su * outer(g, g, "==")
  X <- matrix(1, N, 1)
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r +
             (N - 1) * log(2 * pi))
}
# The same in closed form (lambda = se + n su).
reml_closed <- function(su, se) {
  lam <- se + n * su
  (a - 1) * log(lam) + a * (n - 1) * log(se) + log(N) + SSB / lam + SSW / se + (N - 1) * log(2 * pi)
}
fit <- lmer(y ~ 1 + (1 | g), REML = TRUE)
dev <- lmer(y ~ 1 + (1 | g), REML = TRUE, devFunOnly = TRUE)
pts <- rbind(c(1.0, 1.0), c(2.5, 0.8), c(0.3, 1.4), c(4.0, 2.0))
crit <- apply(pts, 1, function(p) dev(sqrt(p[1] / p[2])))  # profiled: at the optimum sigma
ref <- data.frame(su = pts[, 1], se = pts[, 2],
                  reml = apply(pts, 1, function(p) reml(p[1], p[2])),
                  closed = apply(pts, 1, function(p) reml_closed(p[1], p[2])))
stopifnot(max(abs(ref$reml - ref$closed)) < 1e-9)
# lme4's criterion profiles sigma: at the estimates both agree.
vc <- as.data.frame(VarCorr(fit))$vcov
stopifnot(abs(reml(vc[1], vc[2]) - REMLcrit(fit)) < 1e-6)
# Jeffreys: flat log posterior + 0.5 log det H, H the expected Hessian of
# the objective, tr(P V_a P V_b), written out densely here and checked
# against its closed form [n^2 A, n A; n A, A + B] with A = (a - 1)/lam^2 and
# B = a (n - 1)/se^2 (the expectations of the observed second derivatives).
expected_hessian <- function(su, se) {
  V <- diag(se, N) + su * outer(g, g, "==")
  X <- matrix(1, N, 1)
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  D <- list(outer(g, g, "==") * 1, diag(1, N))
  H <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) H[i, j] <- sum(diag(P %*% D[[i]] %*% P %*% D[[j]]))
  lam <- se + n * su
  A <- (a - 1) / lam^2; B <- a * (n - 1) / se^2
  stopifnot(max(abs(H - matrix(c(n^2 * A, n * A, n * A, A + B), 2))) < 1e-9 * max(abs(H)))
  H
}
ref$jeffreys_neg2 <- apply(pts, 1, function(p) {
  reml_closed(p[1], p[2]) - as.numeric(determinant(expected_hessian(p[1], p[2]))$modulus)
})
write.csv(ref, "oneway_reml.csv", row.names = FALSE)

# Flat prior: moments by integration. Density in (su, se) on su >= 0.
lmode <- -0.5 * reml_closed(vc[1], vc[2])
dens <- function(su, se) exp(-0.5 * reml_closed(su, se) - lmode)
inner <- function(se, f) sapply(se, function(s)
  integrate(function(su) f(su, s) * dens(su, s), 0, Inf, rel.tol = 1e-11, subdivisions = 2000)$value)
I <- function(f) integrate(function(se) inner(se, f), 0, Inf, rel.tol = 1e-10, subdivisions = 2000)$value
Z <- I(function(su, se) 1)
m_su <- I(function(su, se) su) / Z
m_se <- I(function(su, se) se) / Z
v_su <- I(function(su, se) su^2) / Z - m_su^2
v_se <- I(function(su, se) se^2) / Z - m_se^2
cdf_su <- function(q) I(function(su, se) su <= q) / Z
qs <- c(0.5, 1, 2, 4)
post <- data.frame(quantity = c("mean_su", "mean_se", "var_su", "var_se", paste0("cdf_su_", qs)),
                   value = c(m_su, m_se, v_su, v_se, sapply(qs, cdf_su)))
post <- rbind(post, data.frame(quantity = c("SSB", "SSW", "est_su", "est_se", "ybar"),
                               value = c(SSB, SSW, vc[1], vc[2], mean(y))))
# The residual variance alone (model y = mu): Jeffreys gives the inverse
# gamma with shape (N - 1)/2 and scale RSS/2.
rss <- sum((y - mean(y))^2)
shape <- (N - 1) / 2
post <- rbind(post, data.frame(
  quantity = c("resid_shape", "resid_scale", "resid_mean", "resid_sd",
               "resid_q25", "resid_q50", "resid_q75"),
  value = c(shape, rss / 2, (rss / 2) / (shape - 1), (rss / 2) / (shape - 1) / sqrt(shape - 2),
            (rss / 2) / qgamma(c(0.75, 0.5, 0.25), shape))))
write.csv(post, "oneway_posterior.csv", row.names = FALSE)

# Log densities of the components at fixed points.
ld <- list()
# inverse gamma (a, b) at x
for (case in list(c(3, 2, 0.7), c(0.5, 4, 2.2), c(12, 30, 2.5)))
  ld[[length(ld) + 1]] <- data.frame(kind = "ig", case = length(ld) + 1,
    value = dgamma(1 / case[3], shape = case[1], rate = case[2], log = TRUE) - 2 * log(case[3]))
S2 <- matrix(c(2, 0.5, 0.5, 1), 2); m2 <- c(0.3, -0.2); x2 <- c(1.1, 0.4)
ld[[length(ld) + 1]] <- data.frame(kind = "n", case = 4, value = dmvnorm(x2, m2, S2, log = TRUE))
ld[[length(ld) + 1]] <- data.frame(kind = "t", case = 5, value = dmvt(x2, m2, S2, df = 4, log = TRUE))
# inverted Wishart: nu, Psi at S, order 2
diwish <- function(S, nu, Psi) {
  p <- nrow(S)
  lmg <- p * (p - 1) / 4 * log(pi) + sum(lgamma((nu - 0:(p - 1)) / 2))
  nu / 2 * log(det(Psi)) - nu * p / 2 * log(2) - lmg - (nu + p + 1) / 2 * log(det(S)) -
    0.5 * sum(diag(Psi %*% solve(S)))
}
Psi <- matrix(c(3, 1, 1, 2), 2); S <- matrix(c(1.5, 0.2, 0.2, 0.9), 2)
ld[[length(ld) + 1]] <- data.frame(kind = "iw", case = 6, value = diwish(S, 5.5, Psi))
write.csv(do.call(rbind, ld), "log_densities.csv", row.names = FALSE)

# Generator: state <- 397204094 state mod (2^31 - 1), exact in pieces.
m <- 2147483647
mulmod <- function(x) {
  # 397204094 * x mod m by splitting x into 16-bit halves (all products < 2^53)
  x1 <- x %/% 65536; x0 <- x %% 65536
  t1 <- (397204094 * x1) %% m
  ((t1 * 65536) %% m + (397204094 * x0) %% m) %% m
}
state <- 12345
U <- function() { state <<- mulmod(state); state / m }
gam <- function(a) {
  if (a > 1) {
    c1 <- 1 / sqrt(2 * a - 1); c2 <- a - log(4); c3 <- a + 1 / c1
    repeat { u1 <- U(); u2 <- U(); v <- c1 * log(u1 / (1 - u1)); x <- a * exp(v)
             if (c2 + c3 * v - x >= log(u1 * u1 * u2)) return(x) }
  }
  f <- a - floor(a); b <- 0
  if (f != 0) {
    p <- 0.5 / (exp(-0.5) * f + 0.5)
    repeat { u1 <- U(); u2 <- U(); u3 <- U()
             if (u1 > p) { b <- 0.5 - log(u2); cc <- (2 * b)^(f - 1) } else { b <- 0.5 * u2^(1 / f); cc <- exp(-b) }
             if (cc >= u3) break }
  }
  pr <- 1; k <- floor(a); if (k > 0) for (i in seq_len(k)) pr <- pr * U()
  b - log(pr)
}
nor <- function() { u1 <- U(); u2 <- U(); sqrt(-2 * log(u1)) * cos(2 * pi * u2) }
seq_out <- data.frame(step = integer(), kind = character(), value = numeric())
k <- 0
for (i in 1:4) { k <- k + 1; seq_out[k, ] <- list(k, "uniform", U()) }
for (a in c(0.3, 1, 2.5, 40, 0.3)) { k <- k + 1; seq_out[k, ] <- list(k, paste0("gamma_", a), gam(a)) }
for (i in 1:3) { k <- k + 1; seq_out[k, ] <- list(k, "normal", nor()) }
k <- k + 1; seq_out[k, ] <- list(k, "state", state)
write.csv(seq_out, "variates.csv", row.names = FALSE)
