# Reference values for the PELTRAX example of Kenward-Roger df after a
# pseudo-likelihood fit (examples/peltrax_inference_kr.ovr). Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_inference_kr_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The sleep study with rows left out (sleepstudy_unbalanced), Reaction ~ Days with a random intercept and slope per
# subject (unstructured G), fitted by REML (which restricted
# pseudo-likelihood is for a normal response). Everything is formed densely:
# V = Z G Z' + s2 I, Phi = (X'V^-1X)^-1, the derivatives V_i of V by the
# parameters (G11, G21, G22, s2), P_i = -X'V^-1 V_i V^-1 X,
# Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X, and W twice the inverse of the
# Hessian (numDeriv) of the REML deviance in those parameters, the observed
# information the fit's asymptotic covariance uses. The adjusted covariance
# Phi_A = Phi + 2 Phi (sum_ij W_ij (Q_ij - P_i Phi P_j)) Phi; the df of a
# row and of several rows together, and the F scale, by the Kenward-Roger
# formulas (A1, A2 over Theta = L'(L Phi L')^-1 L and Phi P_i Phi).
# pbkrtest's KRmodcomp on the same fit (expected information in W) is
# written too, under quantity "pbkrtest", for comparison.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(numDeriv); library(pbkrtest) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "sleepstudy_unbalanced.csv"))
d$Subject <- factor(d$Subject)
fit <- lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE, control = tight)
X <- cbind(1, d$Days)
subjects <- split(seq_len(nrow(d)), d$Subject)
G0 <- as.matrix(VarCorr(fit)$Subject)
theta <- c(G0[1, 1], G0[2, 1], G0[2, 2], sigma(fit)^2)
vblocks <- function(th, which = 0) {
  # V (which = 0) or dV/dtheta_which, subject by subject.
  lapply(subjects, function(r) {
    Z <- cbind(1, d$Days[r])
    dG <- switch(which + 1, matrix(c(th[1], th[2], th[2], th[3]), 2), matrix(c(1, 0, 0, 0), 2),
                 matrix(c(0, 1, 1, 0), 2), matrix(c(0, 0, 0, 1), 2), matrix(0, 2, 2))
    M <- Z %*% dG %*% t(Z)
    if (which == 0) M + th[4] * diag(length(r)) else if (which == 4) diag(length(r)) else M
  })
}
reml <- function(th) {
  V <- vblocks(th)
  Vi <- lapply(V, solve)
  XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
  XVy <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi))
  b <- solve(XVX, XVy)
  q <- sum(unlist(Map(function(r, vi) { e <- d$Reaction[r] - X[r, ] %*% b; t(e) %*% vi %*% e }, subjects, Vi)))
  sum(sapply(V, function(v) determinant(v)$modulus)) + determinant(XVX)$modulus + q
}
# Newton on the REML deviance from lme4's estimates, so that the point is
# this objective's optimum to many digits.
for (it in 1:10) {
  g <- grad(reml, theta)
  theta <- theta - solve(hessian(reml, theta), g)
  if (max(abs(g)) < 1e-9) break
}
W <- 2 * solve(hessian(reml, theta))
Vi <- lapply(vblocks(theta), solve)
XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
Phi <- solve(XVX)
b <- Phi %*% Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi))
dV <- lapply(1:4, function(i) vblocks(theta, i))
P <- lapply(1:4, function(i) -Reduce(`+`, Map(function(r, vi, dv) t(X[r, ]) %*% vi %*% dv %*% vi %*% X[r, ],
                                               subjects, Vi, dV[[i]])))
Q <- lapply(1:4, function(i) lapply(1:4, function(j)
  Reduce(`+`, Map(function(r, vi, di, dj) t(X[r, ]) %*% vi %*% di %*% vi %*% dj %*% vi %*% X[r, ],
                  subjects, Vi, dV[[i]], dV[[j]]))))
U <- matrix(0, 2, 2)
for (i in 1:4) for (j in 1:4) U <- U + W[i, j] * (Q[[i]][[j]] - P[[i]] %*% Phi %*% P[[j]])
PhiA <- Phi + 2 * Phi %*% U %*% Phi
kr <- function(L) kr_dense(L, b, Phi, PhiA, P, W)
m <- "sleep"
add(m, "fit", "m2rll", reml(theta))
add(m, "fit", "est:Intercept", b[1])
add(m, "fit", "est:Days", b[2])
add(m, "kr", "phi_a:1,1", PhiA[1, 1])
add(m, "kr", "phi_a:2,1", PhiA[2, 1])
add(m, "kr", "phi_a:2,2", PhiA[2, 2])
add(m, "model", "se:Days", sqrt(Phi[2, 2]))
cases <- list(day5 = c(1, 5), days = c(0, 1))
for (n in names(cases)) {
  k <- kr(cases[[n]])
  add(m, "kr", paste0("se:", n), k$se)
  add(m, "kr", paste0("df:", n), k$df)
  add(m, "kr", paste0("est:", n), k$est)
}
k <- kr(rbind(c(1, 0), c(0, 1)))
add(m, "kr", "df:both", k$df)
add(m, "kr", "fscale:both", k$scale)
add(m, "kr", "f:both", k$F)
add(m, "kr", "p:both", k$p)
pk <- KRmodcomp(fit, rbind(c(1, 0), c(0, 1)))
add(m, "pbkrtest", "df:both", pk$stats$ddf)
add(m, "pbkrtest", "fscale:both", pk$stats$F.scaling)
write_reference("peltrax_inference_kr_reference.csv")
