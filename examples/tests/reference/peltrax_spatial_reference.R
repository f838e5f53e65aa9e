# Reference values of the PELTRAX spatial example (examples/peltrax_spatial.ovr)
# and its data (examples/data/spatial_plots.csv, spatial_sites.csv), which
# this script also writes. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_spatial_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# R side: within each plot the residuals of a normal response are spatially
# correlated in the plane (east, north); nlme's gls by REML with corExp,
# corGaus and corSpher, polished on -2 log restricted likelihood written out
# densely, and the Matern correlation on the same criterion. G side: one random effect per site with coordinates; the site
# effects are correlated by exp(-d / range). For the normal response the
# REML criterion, for Poisson counts the Laplace approximation of -2 log L,
# each written out densely and minimised here.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(nlme))
options(digits = 17)

# ---- Data ----------------------------------------------------------------
set.seed(20261215)
plots <- 15; per <- 8
pd <- data.frame(plot = rep(sprintf("p%02d", 1:plots), each = per),
                 east = round(runif(plots * per, 0, 4), 2),
                 north = round(runif(plots * per, 0, 4), 2),
                 x = round(rnorm(plots * per), 2))
pd$y <- NA
for (p in unique(pd$plot)) {
  i <- which(pd$plot == p)
  D <- as.matrix(dist(pd[i, c("east", "north")]))
  e <- t(chol(2 * exp(-D / 1.2))) %*% rnorm(length(i))
  pd$y[i] <- round(3 + 0.8 * pd$x[i] + e, 3)
}
write.csv(pd, file.path(data_dir, "spatial_plots.csv"), row.names = FALSE, quote = FALSE)

sites <- 30; reps <- 4
sc <- data.frame(site = sprintf("s%02d", 1:sites), east = round(runif(sites, 0, 10), 2),
                 north = round(runif(sites, 0, 10), 2))
Ds <- as.matrix(dist(sc[, c("east", "north")]))
u <- as.numeric(t(chol(0.6 * exp(-Ds / 2.5))) %*% rnorm(sites))
sd <- data.frame(site = rep(sc$site, each = reps), east = rep(sc$east, each = reps),
                 north = rep(sc$north, each = reps), x = round(rnorm(sites * reps), 2))
k <- match(sd$site, sc$site)
sd$y <- round(1 + 0.5 * sd$x + u[k] + rnorm(sites * reps, sd = 0.7), 3)
sd$count <- rpois(sites * reps, exp(0.4 + 0.3 * sd$x + u[k]))
write.csv(sd, file.path(data_dir, "spatial_sites.csv"), row.names = FALSE, quote = FALSE)

pd <- read.csv(file.path(data_dir, "spatial_plots.csv"))
sd <- read.csv(file.path(data_dir, "spatial_sites.csv"))

polish <- function(f, start) {
  o <- optim(start, f, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-14))
  o <- optim(o$par, f, method = "BFGS", control = list(maxit = 2000, reltol = 1e-16))
  o <- optim(o$par, f, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-16))
  o$par
}

# ---- R side: REML with a spatial residual correlation per plot -----------
X <- model.matrix(~ x, pd)
y <- pd$y
groups <- split(seq_along(y), factor(pd$plot, levels = unique(pd$plot)))
Dp <- lapply(groups, function(g) as.matrix(dist(pd[g, c("east", "north")])))
reml <- function(Vof) function(par) {
  A <- 0; b <- 0; ld <- 0; q <- 0
  Vis <- list()
  for (j in seq_along(groups)) {
    V <- Vof(par, Dp[[j]])
    ch <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(ch)) return(1e10)
    Vi <- chol2inv(ch)
    Vis[[j]] <- Vi
    g <- groups[[j]]
    ld <- ld + 2 * sum(log(diag(ch)))
    A <- A + t(X[g, ]) %*% Vi %*% X[g, ]
    b <- b + t(X[g, ]) %*% Vi %*% y[g]
  }
  beta <- solve(A, b)
  for (j in seq_along(groups)) {
    g <- groups[[j]]
    r <- y[g] - X[g, ] %*% beta
    q <- q + as.numeric(t(r) %*% Vis[[j]] %*% r)
  }
  ld + q + as.numeric(determinant(A)$modulus) + (length(y) - ncol(X)) * log(2 * pi)
}
beta_of <- function(Vof, par) {
  A <- 0; b <- 0
  for (j in seq_along(groups)) {
    g <- groups[[j]]
    Vi <- solve(Vof(par, Dp[[j]]))
    A <- A + t(X[g, ]) %*% Vi %*% X[g, ]
    b <- b + t(X[g, ]) %*% Vi %*% y[g]
  }
  as.numeric(solve(A, b))
}
sph <- function(d, r) ifelse(d < r, 1 - 1.5 * d / r + 0.5 * (d / r)^3, 0)
kinds <- list(
  exp = list(cor = corExp(form = ~ east + north | plot), label = "SP(EXP)", corr = function(d, r) exp(-d / r)),
  gau = list(cor = corGaus(form = ~ east + north | plot), label = "SP(GAU)", corr = function(d, r) exp(-(d / r)^2)),
  sph = list(cor = corSpher(form = ~ east + north | plot), label = "SP(SPH)", corr = sph))
ctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
for (kind in names(kinds)) {
  kk <- kinds[[kind]]
  fit <- gls(y ~ x, pd, correlation = kk$cor, method = "REML", control = ctl)
  Vof <- function(par, D) par[2] * kk$corr(D, par[1])
  f <- reml(Vof)
  start <- c(coef(fit$modelStruct$corStruct, unconstrained = FALSE)[1], fit$sigma^2)
  par <- polish(f, start)
  model <- paste0("plots_", kind)
  add(model, "m2rll", "", f(par))
  add(model, "covparm", kk$label, par[1])
  add(model, "covparm", "Residual", par[2])
  b <- beta_of(Vof, par)
  add(model, "fixed", "Intercept", b[1])
  add(model, "fixed", "x", b[2])
  # SP(POW) is rho^d: the exponential fit with rho = exp(-1 / range).
  if (kind == "exp") {
    add("plots_pow", "m2rll", "", f(par))
    add("plots_pow", "covparm", "SP(POW)", exp(-1 / par[1]))
    add("plots_pow", "covparm", "Residual", par[2])
    add("plots_pow", "fixed", "Intercept", b[1])
    add("plots_pow", "fixed", "x", b[2])
  }
}

# SP(MAT): the Matern correlation (x/2)^nu 2 K_nu(x) / Gamma(nu) at
# x = 2 d sqrt(nu) / range, started from the exponential fit (nu = 1/2).
matern <- function(d, a, nu) {
  x <- 2 * d * sqrt(nu) / a
  ifelse(d == 0, 1, (x / 2)^nu * 2 * besselK(x, nu) / gamma(nu))
}
Vmat <- function(par, D) par[3] * matern(D, par[1], par[2])
f <- reml(Vmat)
par <- polish(f, c(1.5, 0.5, 2.5))
add("plots_mat", "m2rll", "", f(par))
add("plots_mat", "covparm", "SP(MAT)", par[1])
add("plots_mat", "covparm", "Smoothness", par[2])
add("plots_mat", "covparm", "Residual", par[3])
b <- beta_of(Vmat, par)
add("plots_mat", "fixed", "Intercept", b[1])
add("plots_mat", "fixed", "x", b[2])

# ---- G side: site effects correlated in the plane -------------------------
Z <- model.matrix(~ 0 + factor(site, levels = sc$site), sd)
Xs <- model.matrix(~ x, sd)
Gof <- function(s2, r) s2 * exp(-Ds / r)
g_reml <- function(par) {
  if (any(par <= 0)) return(1e10)
  V <- Z %*% Gof(par[1], par[2]) %*% t(Z) + diag(par[3], nrow(sd))
  ch <- chol(V); Vi <- chol2inv(ch)
  A <- t(Xs) %*% Vi %*% Xs
  beta <- solve(A, t(Xs) %*% Vi %*% sd$y)
  r <- sd$y - Xs %*% beta
  2 * sum(log(diag(ch))) + as.numeric(t(r) %*% Vi %*% r) + as.numeric(determinant(A)$modulus) +
    (nrow(sd) - 2) * log(2 * pi)
}
par <- polish(g_reml, c(0.5, 2, 0.5))
add("sites_normal", "m2rll", "", g_reml(par))
add("sites_normal", "covparm", "Variance", par[1])
add("sites_normal", "covparm", "SP(EXP)", par[2])
add("sites_normal", "covparm", "Residual", par[3])
V <- Z %*% Gof(par[1], par[2]) %*% t(Z) + diag(par[3], nrow(sd))
Vi <- solve(V)
b <- solve(t(Xs) %*% Vi %*% Xs, t(Xs) %*% Vi %*% sd$y)
add("sites_normal", "fixed", "Intercept", b[1])
add("sites_normal", "fixed", "x", b[2])

# Poisson counts by the Laplace approximation: the modes of the site effects
# by Newton's method, then -2 log L = -2 sum log f(y | u) + u'G^-1 u +
# log|G| + log|Z'WZ + G^-1|.
laplace <- function(par) {
  beta <- par[1:2]; s2 <- exp(par[3]); r <- exp(par[4])
  Gi <- solve(Gof(s2, r))
  eta0 <- as.numeric(Xs %*% beta)
  u <- rep(0, sites)
  for (it in 1:100) {
    mu <- exp(eta0 + as.numeric(Z %*% u))
    grad <- t(Z) %*% (sd$count - mu) - Gi %*% u
    H <- t(Z) %*% (mu * Z) + Gi
    step <- solve(H, grad)
    u <- u + as.numeric(step)
    if (max(abs(step)) < 1e-13) break
  }
  mu <- exp(eta0 + as.numeric(Z %*% u))
  H <- t(Z) %*% (mu * Z) + Gi
  -2 * sum(dpois(sd$count, mu, log = TRUE)) + as.numeric(t(u) %*% Gi %*% u) +
    as.numeric(determinant(Gof(s2, r))$modulus) + as.numeric(determinant(H)$modulus)
}
g0 <- glm(count ~ x, poisson, sd)
par <- polish(laplace, c(coef(g0), log(0.5), log(2)))
add("sites_poisson", "m2ll", "", laplace(par))
add("sites_poisson", "covparm", "Variance", exp(par[3]))
add("sites_poisson", "covparm", "SP(EXP)", exp(par[4]))
add("sites_poisson", "fixed", "Intercept", par[1])
add("sites_poisson", "fixed", "x", par[2])

write_reference("peltrax_spatial_reference.csv")
