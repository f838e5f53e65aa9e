# Reference values of the SP(LEAR) fits of the PELTRAX spatial example
# (examples/peltrax_spatial.ovr, its SP(LEAR) steps: the residuals of the
# plots, and the random effects of the sites). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_lear_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The linear exponent autoregression written out: within a plot two points at
# distance d > 0 are correlated rho^t with t = dmin + delta (d - dmin) /
# (dmax - dmin), dmin and dmax the smallest and largest distance between two
# distinct points of one plot over all plots; V = s2 C. The REML criterion
# with s2 profiled out is minimised densely over (rho, delta).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

d <- read.csv(file.path(data_dir, "spatial_plots.csv"))
X <- cbind(Intercept = 1, x = d$x)
y <- d$y
n <- nrow(d); p <- ncol(X)
groups <- split(seq_len(n), d$plot)
D <- lapply(groups, function(g) as.matrix(dist(d[g, c("east", "north")])))
all <- unlist(lapply(D, function(m) m[lower.tri(m)]))
all <- all[all > 0]
dmin <- min(all); dmax <- max(all)
corr <- function(m, rho, delta) {
  t <- dmin + delta * (m - dmin) / (dmax - dmin)
  C <- sign(rho)^0 * abs(rho)^t
  if (rho < 0) C <- C * cos(pi * t)
  C[m == 0] <- 1
  C
}
parts <- function(par) {
  ld <- 0; A <- 0; b <- 0; Cis <- list()
  for (j in seq_along(groups)) {
    g <- groups[[j]]
    C <- corr(D[[j]], par[1], par[2])
    ch <- chol(C)
    Ci <- chol2inv(ch)
    Cis[[j]] <- Ci
    ld <- ld + 2 * sum(log(diag(ch)))
    A <- A + t(X[g, ]) %*% Ci %*% X[g, ]
    b <- b + t(X[g, ]) %*% Ci %*% y[g]
  }
  beta <- solve(A, b)
  q <- 0
  for (j in seq_along(groups)) {
    g <- groups[[j]]
    r <- y[g] - X[g, ] %*% beta
    q <- q + as.numeric(t(r) %*% Cis[[j]] %*% r)
  }
  list(ld = ld, A = A, beta = beta, s2 = q / (n - p))
}
criterion <- function(par) {
  if (abs(par[1]) >= 1 || par[2] <= 0) return(1e10)
  z <- tryCatch(parts(par), error = function(e) NULL)
  if (is.null(z)) return(1e10)
  z$ld + (n - p) * log(z$s2) + as.numeric(determinant(z$A)$modulus) + (n - p) * (1 + log(2 * pi))
}
o <- optim(c(0.5, dmax - dmin), criterion, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-15))
o <- optim(o$par, criterion, method = "BFGS", control = list(maxit = 2000, reltol = 1e-16))
o <- optim(o$par, criterion, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-16))
par <- o$par
z <- parts(par)
add("plots_lear", "m2rll", "", criterion(par))
add("plots_lear", "covparm", "SP(LEAR)", par[1])
add("plots_lear", "covparm", "Decay", par[2])
add("plots_lear", "covparm", "Residual", z$s2)
add("plots_lear", "fixed", "Intercept", z$beta[1])
add("plots_lear", "fixed", "x", z$beta[2])
add("plots_lear", "range", "dmin", dmin)
add("plots_lear", "range", "dmax", dmax)

# The sites: one random effect per site, the effects of two sites at
# distance d > 0 correlated as above, dmin and dmax now over the pairs of
# distinct sites; G = s2u C, V = Z G Z' + s2e I. The REML criterion and the
# GLS fixed effects at given points (s2u, rho, delta, s2e), one with a
# negative rho.
sd <- read.csv(file.path(data_dir, "spatial_sites.csv"))
site <- factor(sd$site)
sc <- sd[!duplicated(sd$site), c("site", "east", "north")]
sc <- sc[order(sc$site), ]
Ds <- as.matrix(dist(sc[, c("east", "north")]))
all <- Ds[lower.tri(Ds)]
all <- all[all > 0]
dmin <- min(all); dmax <- max(all)
Z <- model.matrix(~ site - 1)
Xs <- cbind(Intercept = 1, x = sd$x)
ys <- sd$y
ns <- nrow(sd)
points <- list(sites_lear_pos = c(0.6, 0.5, 5, 0.5), sites_lear_neg = c(0.6, -0.3, 8, 0.5))
for (m in names(points)) {
  par <- points[[m]]
  V <- par[1] * Z %*% corr(Ds, par[2], par[3]) %*% t(Z) + diag(par[4], ns)
  ch <- chol(V)
  Vi <- chol2inv(ch)
  A <- t(Xs) %*% Vi %*% Xs
  b <- solve(A, t(Xs) %*% Vi %*% ys)
  r <- ys - Xs %*% b
  add(m, "m2rll", "", 2 * sum(log(diag(ch))) + as.numeric(determinant(A)$modulus) +
        as.numeric(t(r) %*% Vi %*% r) + (ns - 2) * log(2 * pi))
  add(m, "fixed", "Intercept", b[1])
  add(m, "fixed", "x", b[2])
  add(m, "mineigen", "G", min(eigen(corr(Ds, par[2], par[3]), only.values = TRUE)$values))
}
add("sites_lear", "range", "dmin", dmin)
add("sites_lear", "range", "dmax", dmax)
write_reference("peltrax_lear_reference.csv")
