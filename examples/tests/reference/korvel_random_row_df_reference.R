# Reference values for examples/tests/programs/random_row_df.ovr: the
# Satterthwaite df of ESTIMATE and CONTRAST rows with a random part, on the
# sleep study with a random intercept per subject (REML). For rows L acting
# on (b, u - u~), v(theta) = L C(theta) L' with C(theta) the inverse of the
# mixed-model equations at theta = (intercept variance, residual variance);
# one row: df = 2 v^2 / (g' W g), g = dv/dtheta by numDeriv and W = 2 H^-1,
# H the Hessian of -2 times the restricted log likelihood in theta (all dense
# R, from lme4's estimates). Two rows: the same per eigen-direction of L C L'
# and the usual combination of the per-direction df.
# Run on a development machine:
#   Rscript examples/tests/reference/korvel_random_row_df_reference.R examples/data examples/tests/reference
# Writes label, quantity, value. CI never runs R.
suppressPackageStartupMessages({ library(lme4); library(numDeriv) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject)
fit <- lmer(Reaction ~ Days + (1 | Subject), data = d, REML = TRUE,
            control = lmerControl(optCtrl = list(xtol_abs = 1e-12, ftol_abs = 1e-14)))
vc <- as.data.frame(VarCorr(fit))
theta <- c(vc$vcov[1], vc$vcov[2])  # intercept variance, residual variance
X <- model.matrix(~ Days, d)
Z <- model.matrix(~ Subject - 1, d)
y <- d$Reaction
n <- nrow(d); p <- ncol(X); q <- ncol(Z)
m2rll <- function(t) {
  V <- t[1] * Z %*% t(Z) + t[2] * diag(n)
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r + (n - p) * log(2 * pi))
}
C_of <- function(t) {
  W <- cbind(X, Z)
  M <- crossprod(W) / t[2]
  M[(p + 1):(p + q), (p + 1):(p + q)] <- M[(p + 1):(p + q), (p + 1):(p + q)] + diag(q) / t[1]
  solve(M)
}
Wcov <- 2 * solve(hessian(m2rll, theta))
# Rows: ESTIMATE intercept 1 Days 5 | intercept 1 (first subject);
# CONTRAST with that row and Days 1 | intercept 1 (both of the first subject).
L1 <- c(1, 5, 1, rep(0, q - 1))
L2 <- c(0, 1, 1, rep(0, q - 1))
rows <- list()
add <- function(label, quantity, value) rows[[length(rows) + 1]] <<- data.frame(label = label, quantity = quantity, value = value)
v1 <- function(t) as.numeric(t(L1) %*% C_of(t) %*% L1)
g1 <- grad(v1, theta)
add("one", "df", 2 * v1(theta)^2 / as.numeric(t(g1) %*% Wcov %*% g1))
add("one", "stderr", sqrt(v1(theta)))
L <- rbind(L1, L2)
LCL <- L %*% C_of(theta) %*% t(L)
e <- eigen(LCL, symmetric = TRUE)
nu <- sapply(1:2, function(k) {
  u <- as.numeric(t(e$vectors[, k]) %*% L)
  vk <- function(t) as.numeric(t(u) %*% C_of(t) %*% u)
  g <- grad(vk, theta)
  2 * e$values[k]^2 / as.numeric(t(g) %*% Wcov %*% g)
})
E <- sum(nu / (nu - 2) * (nu > 2))
add("two", "df", 2 * E / (E - 2))
add("theta", "intercept", theta[1])
add("theta", "residual", theta[2])
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_random_row_df_reference.csv"), row.names = FALSE)
