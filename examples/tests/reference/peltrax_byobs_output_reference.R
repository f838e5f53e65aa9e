# Reference values for examples/peltrax_byobs_output.ovr: the OUTPUT
# statistics of the fit of examples/data/joint_scales_re.csv (a normal, a
# gamma and a Poisson response of each subject sharing one random
# intercept, each row's distribution named by kind), by RSPL and by the
# Laplace method, for the rows of subjects 1 to 4.
#
# The fits themselves are those of peltrax_byobs_scales_reference.csv (the
# fixed effects b, the intercept variance s2 and the scales phi_n, phi_g of
# the normal and gamma rows). Here the random intercepts are found again at
# those estimates:
# - RSPL: the pseudo-data fixed point with the covariance parameters held,
#   z = eta + (y - mu) / mu', of variance phi_n (normal rows), phi_g (gamma
#   rows, log link) and 1 / mu (counts, log link); b by generalised least
#   squares and u as the BLUP, repeated until nothing moves by 1e-13 (b must
#   reproduce the fit's b);
# - Laplace: each subject's mode of its integrand by Newton's method.
# Then, with each row's own distribution's scale on its residual variance
# (the counts have none) and V(mu) the distribution's variance function:
#   marginal, linear scale    phi V(mu) / mu'^2 + s2, at eta = x'b
#   marginal, data scale      the same for the identity link (normal rows),
#                             missing otherwise
#   conditional, linear scale phi V(mu) / mu'^2, at eta = x'b + u
#   conditional, data scale   phi V(mu)
# and the conditional Pearson residual (y - mu) / sqrt(phi V(mu)). Under the
# Laplace method the marginal variances are missing.
#
# Run from the repository root on a development machine (CI never runs R):
#   Rscript examples/tests/reference/peltrax_byobs_output_reference.R
options(digits = 17)

d <- read.csv("examples/data/joint_scales_re.csv")
fit <- read.csv("examples/tests/reference/peltrax_byobs_scales_reference.csv")
names_b <- c("inn", "ig", "ip", "xn", "xg", "xp")
X <- as.matrix(d[, names_b])
nrm <- d$kind == "Normal"; gam <- d$kind == "Gamma"
groups <- split(seq_len(nrow(d)), d$s)
S <- length(groups)

estimates <- function(model) {
  e <- fit[fit$model == model & fit$quantity == "estimate", ]
  v <- setNames(e$value, e$name)
  list(b = v[names_b], s2 = v[["Intercept"]], phin = v[["Scale (Normal)"]], phig = v[["Scale (Gamma)"]])
}
mean_of <- function(eta) ifelse(nrm, eta, exp(eta))
slope_of <- function(eta) ifelse(nrm, 1, exp(eta))
varfun <- function(mu) ifelse(nrm, 1, ifelse(gam, mu^2, mu))
row_scale <- function(e) ifelse(nrm, e$phin, ifelse(gam, e$phig, 1))

# RSPL: the pseudo-data fixed point at the fit's covariance parameters.
pl_modes <- function(e) {
  b <- e$b; u <- rep(0, S)
  for (it in 1:1000) {
    eta <- as.vector(X %*% b) + u[d$s]
    mu <- mean_of(eta); dmu <- slope_of(eta)
    z <- eta + (d$y - mu) / dmu
    dg <- row_scale(e) * varfun(mu) / dmu^2
    A <- matrix(0, 6, 6); cv <- rep(0, 6)
    for (g in groups) {
      a <- 1 / dg[g]; t <- 1 + e$s2 * sum(a)
      Xg <- X[g, , drop = FALSE]; Xa <- colSums(Xg * a)
      A <- A + t(Xg) %*% (Xg * a) - e$s2 * outer(Xa, Xa) / t
      cv <- cv + colSums(Xg * a * z[g]) - e$s2 * Xa * sum(a * z[g]) / t
    }
    b_new <- as.vector(solve(A, cv))
    u_new <- sapply(groups, function(g) {
      a <- 1 / dg[g]
      e$s2 * sum(a * (z[g] - as.vector(X[g, , drop = FALSE] %*% b_new))) / (1 + e$s2 * sum(a))
    })
    moved <- max(abs(b_new - b), abs(u_new - u))
    b <- b_new; u <- u_new
    if (moved < 1e-13) break
  }
  stopifnot(moved < 1e-12, max(abs(b - e$b)) < 1e-8)
  list(b = b, u = u)
}

# Laplace: each subject's mode at the estimates.
laplace_modes <- function(e) {
  fixed <- as.vector(X %*% e$b)
  u <- sapply(groups, function(g) {
    v <- 0
    for (it in 1:200) {
      eta <- fixed[g] + v; mu <- mean_of(eta)[g]
      k <- d$kind[g]
      g1 <- ifelse(k == "Normal", (d$y[g] - eta) / e$phin, ifelse(k == "Gamma", (d$y[g] / mu - 1) / e$phig, d$y[g] - mu))
      g2 <- ifelse(k == "Normal", -1 / e$phin, ifelse(k == "Gamma", -d$y[g] / mu / e$phig, -mu))
      step <- (-sum(g1) + v / e$s2) / (-sum(g2) + 1 / e$s2)
      v <- v - step
      if (abs(step) < 1e-15) break
    }
    v
  })
  list(b = e$b, u = u)
}

out <- data.frame(model = character(), quantity = character(), obs = integer(), value = numeric())
add <- function(model, obs, quantity, value) out[nrow(out) + 1, ] <<- list(model, quantity, obs, value)
for (model in c("rspl", "laplace")) {
  e <- estimates(model)
  m <- if (model == "rspl") pl_modes(e) else laplace_modes(e)
  phi <- row_scale(e)
  eta_pa <- as.vector(X %*% m$b); eta <- eta_pa + m$u[d$s]
  mu_pa <- mean_of(eta_pa); mu <- mean_of(eta)
  v_pa <- phi * varfun(mu_pa) / slope_of(eta_pa)^2 + e$s2
  v <- phi * varfun(mu) / slope_of(eta)^2
  vmu <- phi * varfun(mu)
  pearson <- (d$y - mu) / sqrt(vmu)
  for (i in which(d$s <= 4)) {
    add(model, i, "pred", eta[i])
    add(model, i, "pred_pa", eta_pa[i])
    add(model, i, "variance", v[i])
    add(model, i, "variance_ilink", vmu[i])
    add(model, i, "pearson", pearson[i])
    if (model == "rspl") {
      add(model, i, "variance_pa", v_pa[i])
      add(model, i, "variance_pa_ilink", if (nrm[i]) v_pa[i] else NA)
    }
  }
}
write.csv(out, "examples/tests/reference/peltrax_byobs_output_reference.csv", row.names = FALSE, quote = FALSE)
