# Reference values of the draws that follow the covariance parameters, for
# the balanced one-way layout of oneway.csv (eight groups of five):
#  - the conditional law of (beta, u) given (sigma_u^2, sigma_e^2): mean and
#    covariance from the dense inverse of the mixed-model equations at a few
#    points, checked against the closed forms that the tests use
#    (oneway_effects_dense.csv);
#  - posterior moments of beta and of the random effects under a flat prior
#    (oneway_effects_flat.csv), of estimates and contrasts with a random
#    part (oneway_random_rows.csv), and of the variances under the default prior,
#    whose density carries the square root of the determinant of the
#    expected Hessian of the restricted objective (oneway_jeffreys.csv), by
#    numerical integration, and checked against the closed form of that
#    posterior: lam = se + n su and se independent inverse gammas with shapes
#    (a - 1)/2 and a(n - 1)/2 and scales SSB/2 and SSW/2, cut to lam >= se.
# Run: Rscript posterior_effects.R (reads oneway.csv, writes beside it).
options(digits = 17)
d <- read.csv("oneway.csv")
g <- d$g; y <- d$y
a <- 8; n <- 5; N <- a * n
ybar <- tapply(y, g, mean)
SSB <- n * sum((ybar - mean(y))^2)
SSW <- sum((y - ybar[g])^2)

# Dense mixed-model equations [X Z]'R^-1[X Z] + diag(0, G^-1).
X <- matrix(1, N, 1)
Z <- outer(g, seq_len(a), "==") * 1
dense <- function(su, se) {
  W <- cbind(X, Z)
  M <- crossprod(W) / se + diag(c(0, rep(1 / su, a)))
  C <- solve(M)
  sol <- C %*% crossprod(W, y) / se
  list(sol = as.numeric(sol), C = C)
}
# Closed forms: lam = se + n su, k = n su / lam.
closed <- function(su, se) {
  lam <- se + n * su; k <- n * su / lam
  list(beta = mean(y), var_beta = lam / N, u = k * (ybar - mean(y)),
       cov_u_beta = -k * lam / N, var_u = su * se / lam + k^2 * lam / N, cov_u_u = k^2 * lam / N,
       cond_mean_slope = k, cond_var = su * se / lam)
}
pts <- rbind(c(1.0, 1.0), c(2.5, 0.8), c(0.3, 1.4), c(4.0, 2.0))
rows <- list()
for (i in seq_len(nrow(pts))) {
  su <- pts[i, 1]; se <- pts[i, 2]
  dn <- dense(su, se); cf <- closed(su, se)
  # The conditional law of u_1 given beta: mean u~_1 + slope (beta - beta~)
  # with slope Cov(u_1, beta) / Var(beta), variance Var(u_1) - slope^2 Var(beta).
  slope <- dn$C[2, 1] / dn$C[1, 1]
  cvar <- dn$C[2, 2] - dn$C[2, 1]^2 / dn$C[1, 1]
  stopifnot(abs(dn$sol[1] - cf$beta) < 1e-9, max(abs(dn$sol[-1] - cf$u)) < 1e-9,
            abs(dn$C[1, 1] - cf$var_beta) < 1e-9, abs(dn$C[2, 1] - cf$cov_u_beta) < 1e-9,
            abs(dn$C[2, 2] - cf$var_u) < 1e-9, abs(dn$C[3, 2] - cf$cov_u_u) < 1e-9,
            abs(slope + cf$cond_mean_slope) < 1e-9, abs(cvar - cf$cond_var) < 1e-9)
  rows[[i]] <- data.frame(su = su, se = se, beta = dn$sol[1], var_beta = dn$C[1, 1],
                          u1 = dn$sol[2], u8 = dn$sol[9], var_u1 = dn$C[2, 2],
                          cov_u1_beta = dn$C[2, 1], cov_u1_u2 = dn$C[3, 2],
                          cond_slope = slope, cond_var = cvar)
}
write.csv(do.call(rbind, rows), "oneway_effects_dense.csv", row.names = FALSE)

reml_closed <- function(su, se) {
  lam <- se + n * su
  (a - 1) * log(lam) + a * (n - 1) * log(se) + log(N) + SSB / lam + SSW / se + (N - 1) * log(2 * pi)
}
# Two-dimensional integration over su >= 0, se > 0 of f times the density.
integrate2 <- function(logdens, f, mode) {
  l0 <- logdens(mode[1], mode[2])
  inner <- function(se, h) sapply(se, function(s)
    integrate(function(su) h(su, s) * exp(logdens(su, s) - l0), 0, Inf,
              rel.tol = 1e-11, subdivisions = 2000)$value)
  integrate(function(se) inner(se, f), 0, Inf, rel.tol = 1e-10, subdivisions = 2000)$value
}
est <- c(1.60975100598579, 0.635688520806587)

# Flat prior: the moments of beta and u_i.
flat <- function(su, se) -0.5 * reml_closed(su, se)
Z0 <- integrate2(flat, function(su, se) 1, est)
E <- function(f) integrate2(flat, f, est) / Z0
Ek <- E(function(su, se) n * su / (se + n * su))
Ek2 <- E(function(su, se) (n * su / (se + n * su))^2)
Evu <- E(function(su, se) { lam <- se + n * su; k <- n * su / lam; su * se / lam + k^2 * lam / N })
Elam <- E(function(su, se) se + n * su)
dev <- ybar - mean(y)
fl <- data.frame(quantity = c("mean_beta", "var_beta", paste0("mean_u", 1:a), paste0("var_u", 1:a)),
                 value = c(mean(y), Elam / N, Ek * dev, Evu + (Ek2 - Ek^2) * dev^2))
write.csv(fl, "oneway_effects_flat.csv", row.names = FALSE)

# Estimates and contrasts with a random part under the flat prior
# (oneway_random_rows.csv). Given the variances, b + u_1 is normal with mean
# ybar + k dev_1 and variance su se / lam + (1 - k)^2 lam / N; u_1 - u_2 with
# mean k (dev_1 - dev_2) and variance 2 su se / lam; b + mean(u) (the random
# part spread evenly over the groups) with mean ybar and variance
# (1 - k)^2 lam / N + su se / (a lam). The contrast statistics divide by the
# covariance of the rows' estimates at the estimates (dense C above):
# u_1 - u_2 alone, and the two rows b, b + u_1.
d12 <- dev[1] - dev[2]
Ecv <- E(function(su, se) su * se / (se + n * su))
E1k <- E(function(su, se) { lam <- se + n * su; (1 - n * su / lam)^2 * lam / N })
C0 <- dense(est[1], est[2])$C
v12 <- C0[2, 2] + C0[3, 3] - 2 * C0[3, 2]
stopifnot(abs(v12 - 2 * est[1] * est[2] / (est[2] + n * est[1])) < 1e-12)
M <- matrix(c(C0[1, 1], C0[1, 1] + C0[2, 1], C0[1, 1] + C0[2, 1], C0[1, 1] + 2 * C0[2, 1] + C0[2, 2]), 2)
rr <- data.frame(quantity = c("mean_group1", "var_group1", "mean_diff12", "var_diff12", "mean_average",
                              "var_average", "pev_diff12", "mean_f12", "m11", "m21", "m22"),
                 value = c(mean(y) + Ek * dev[1], Ecv + E1k + (Ek2 - Ek^2) * dev[1]^2,
                           Ek * d12, 2 * Ecv + (Ek2 - Ek^2) * d12^2,
                           mean(y), E1k + Ecv / a,
                           v12, (2 * Ecv + Ek2 * d12^2) / v12, M[1, 1], M[2, 1], M[2, 2]))
write.csv(rr, "oneway_random_rows.csv", row.names = FALSE)

# Default prior: log det of the expected Hessian of the objective (su
# first, then se). With A = (a - 1)/lam^2 and B = a (n - 1)/se^2,
# H = [n^2 A, n A; n A, A + B] and det H = n^2 A B.
jeff <- function(su, se) {
  lam <- se + n * su
  A <- (a - 1) / lam^2
  B <- a * (n - 1) / se^2
  -0.5 * reml_closed(su, se) + 0.5 * log(n^2 * A * B)
}
jeffv <- Vectorize(jeff)
pieces <- function(f, breaks, lo = 0) {
  edges <- c(lo, breaks, Inf); s <- 0
  for (j in seq_len(length(edges) - 1))
    s <- s + integrate(f, edges[j], edges[j + 1], rel.tol = 1e-10, subdivisions = 2000)$value
  s
}
l0 <- jeff(est[1], est[2])
Ej <- function(f, at = NULL) {
  inner <- function(se) sapply(se, function(s)
    pieces(function(su) f(su, s) * exp(jeffv(su, s) - l0), sort(c(est[1], at))))
  pieces(inner, est[2])
}
Zj <- Ej(function(su, se) 1)
E1 <- function(f) Ej(f) / Zj
m_su <- E1(function(su, se) su); m_se <- E1(function(su, se) se)
v_su <- E1(function(su, se) su^2) - m_su^2; v_se <- E1(function(su, se) se^2) - m_se^2
qs <- c(0.5, 1, 2, 4)
jf <- data.frame(quantity = c("mean_su", "mean_se", "var_su", "var_se", paste0("cdf_su_", qs)),
                 value = c(m_su, m_se, v_su, v_se, sapply(qs, function(q) Ej(function(su, se) su <= q, q) / Zj)))
# The same moments from the closed form by Monte Carlo (lam and se drawn as
# inverse gammas, pairs with lam < se dropped).
set.seed(83)
lam_draw <- 1 / rgamma(4e6, (a - 1) / 2, SSB / 2)
se_draw <- 1 / rgamma(4e6, a * (n - 1) / 2, SSW / 2)
keep <- lam_draw >= se_draw
su_draw <- (lam_draw[keep] - se_draw[keep]) / n
stopifnot(abs(mean(su_draw) - m_su) < 5 * sd(su_draw) / sqrt(sum(keep)),
          abs(mean(se_draw[keep]) - m_se) < 5 * sd(se_draw[keep]) / sqrt(sum(keep)))
jf <- rbind(jf, data.frame(quantity = paste0("logpost_", pts[, 1], "_", pts[, 2]),
                           value = apply(pts, 1, function(p) jeff(p[1], p[2]))))
write.csv(jf, "oneway_jeffreys.csv", row.names = FALSE)
