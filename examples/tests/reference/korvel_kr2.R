# Reference standard errors of the fixed effects under DDFM=KR and KR2 for a
# REPEATED AR(1) structure on orthodont (distance = age Sex age*Sex, by
# Subject; parameters rho and the residual variance s2), by dense formulas
# over all 108 observations at the REML optimum:
#   V = blockdiag(s2 rho^|i-j|), Phi = (X'V^-1X)^-1, P = V^-1 - V^-1 X Phi X'V^-1,
#   W = 2 H^-1, H the observed Hessian of -2 log restricted likelihood:
#     H_ab = -tr(P V_a P V_b) + tr(P V_ab) + 2 y'P V_a P V_b P y - y'P V_ab P y,
#   P_i = X'V^-1 V_i V^-1 X, Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X, R_ij = X'V^-1 V_ij V^-1 X,
#   Lambda = sum_ij W_ij (Q_ij - P_i Phi P_j - R_ij / 4), Phi_KR = Phi + 2 Phi Lambda Phi,
#   KR2: w = sum_ab W_ab V_ab, t_k = tr(P w P V_k),
#        Phi_KR2 = Phi_KR + sum_jk (1/4) t_k W_jk Phi P_j Phi.
# AR(1) is not linear in rho, so the KR2 term is not zero here.
#   Rscript examples/tests/reference/korvel_kr2.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))  # criterion, polish

design <- orthodont_design(data_dir)
orth <- design$data; X <- design$X; y <- design$y; groups <- design$groups
lag <- abs(outer(1:4, 1:4, "-"))
f <- criterion(X, y, groups, function(t, g) if (abs(t[1]) >= 1) diag(-1, 4) else t[2] * t[1]^lag)
par <- polish(f, c(0.5, 5))
rho <- par[1]; s2 <- par[2]

blocks <- function(m) kronecker(diag(length(groups)), m)  # every subject has the 4 ages in order
stopifnot(all(sapply(groups, length) == 4))
pw <- function(e) ifelse(lag == 0 & e < 0, 0, rho^pmax(e, 0))
V <- blocks(s2 * rho^lag)
D <- list(blocks(s2 * lag * pw(lag - 1)), blocks(rho^lag))           # d/drho, d/ds2
DD <- list(list(blocks(s2 * lag * (lag - 1) * pw(lag - 2)), NULL),   # (rho, rho)
           list(blocks(lag * pw(lag - 1)), blocks(0 * lag)))         # (s2, rho), (s2, s2)
Vi <- solve(V)
Phi <- solve(t(X) %*% Vi %*% X)
P <- Vi - Vi %*% X %*% Phi %*% t(X) %*% Vi
k <- 2
H <- matrix(0, k, k)
for (a in 1:k) for (b in 1:a) {
  Dab <- DD[[a]][[b]]
  h <- -sum(diag(P %*% D[[a]] %*% P %*% D[[b]])) + sum(diag(P %*% Dab)) +
    2 * as.numeric(t(y) %*% P %*% D[[a]] %*% P %*% D[[b]] %*% P %*% y) -
    as.numeric(t(y) %*% P %*% Dab %*% P %*% y)
  H[a, b] <- H[b, a] <- h
}
W <- 2 * solve(H)
Pm <- lapply(D, function(Da) t(X) %*% Vi %*% Da %*% Vi %*% X)
Lambda <- 0
for (i in 1:k) for (j in 1:k) {
  Q <- t(X) %*% Vi %*% D[[i]] %*% Vi %*% D[[j]] %*% Vi %*% X
  R <- t(X) %*% Vi %*% DD[[max(i, j)]][[min(i, j)]] %*% Vi %*% X
  Lambda <- Lambda + W[i, j] * (Q - Pm[[i]] %*% Phi %*% Pm[[j]] - R / 4)
}
Phi_kr <- Phi + 2 * Phi %*% Lambda %*% Phi
w <- 0
for (a in 1:k) for (b in 1:k) w <- w + W[a, b] * DD[[max(a, b)]][[min(a, b)]]
tk <- sapply(1:k, function(m) sum(diag(P %*% w %*% P %*% D[[m]])))
Phi_kr2 <- Phi_kr
for (j in 1:k) for (m in 1:k) Phi_kr2 <- Phi_kr2 + 0.25 * tk[m] * W[j, m] * Phi %*% Pm[[j]] %*% Phi

names <- c("Intercept", "age", "Sex", "age*Sex")
out <- rbind(
  data.frame(model = "orthodont_ar1", quantity = "covparm", name = c("AR(1)", "Residual"),
             value = format(par, digits = 17)),
  data.frame(model = "orthodont_ar1", quantity = "stderr_kr", name = names,
             value = format(sqrt(diag(Phi_kr)), digits = 17)),
  data.frame(model = "orthodont_ar1", quantity = "stderr_kr2", name = names,
             value = format(sqrt(diag(Phi_kr2)), digits = 17)),
  data.frame(model = "orthodont_ar1", quantity = "kr2_trace", name = c("AR(1)", "Residual"),
             value = format(tk, digits = 17)))
write.csv(out, file.path(out_dir, "korvel_kr2.csv"), row.names = FALSE)
