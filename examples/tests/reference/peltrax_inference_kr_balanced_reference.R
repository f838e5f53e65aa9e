# Reference values for the PELTRAX example of the Kenward-Roger adjusted
# covariance on a balanced design (examples/peltrax_inference_kr_balanced.ovr).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_kr_balanced_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The full sleep study (every subject on every day) with the subjects split
# into two arms, Reaction ~ Arm + Days with a random intercept and slope per
# subject (unstructured G), by REML. The arm sits in the intercepts alone,
# so the fixed effects are not orthogonal to the strata of the covariance
# and the adjusted covariance differs from the model-based one. Formed
# densely with W twice the inverse of the observed information of the REML
# criterion (numDeriv), as the procedure forms it: the adjusted covariance
# Phi_A, and the Kenward-Roger df of single rows (2 / A1). pbkrtest's
# vcovAdj and get_Lb_ddf (expected information in W; the two differ by a
# few percent here: where the information matrices agree, in designs whose
# fixed effects are orthogonal to the strata, the adjustment vanishes) are
# written under "pbkrtest" for comparison. The summaries of the model-based
# and adjusted matrices (eigenvalues, norms, the relative matrix
# M^-1/2 A M^-1/2 and its concordance) from their definitions.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(numDeriv); library(pbkrtest) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "sleepstudy_arms.csv"))
d$Subject <- factor(d$Subject)
# The last level is the reference, as in the procedure's parameterization.
d$Arm <- factor(d$Arm, levels = c("B", "A"))
fit <- lmer(Reaction ~ Arm + Days + (Days | Subject), d, REML = TRUE, control = tight)
Phi <- as.matrix(vcov(fit))
PhiA <- as.matrix(vcovAdj(fit))
names3 <- c("Intercept", "ArmA", "Days")

# The same adjustment densely with W from the observed information of the
# REML criterion (numDeriv), as the procedure forms it.
X <- model.matrix(~ Arm + Days, d)
subjects <- split(seq_len(nrow(d)), d$Subject)
G0 <- as.matrix(VarCorr(fit)$Subject)
theta <- c(G0[1, 1], G0[2, 1], G0[2, 2], sigma(fit)^2)
vblocks <- function(th, which = 0) {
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
for (it in 1:10) {
  g <- grad(reml, theta)
  theta <- theta - solve(hessian(reml, theta), g)
  if (max(abs(g)) < 1e-9) break
}
W <- 2 * solve(hessian(reml, theta))
Vi <- lapply(vblocks(theta), solve)
PhiD <- solve(Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi)))
dV <- lapply(1:4, function(i) vblocks(theta, i))
P <- lapply(1:4, function(i) -Reduce(`+`, Map(function(r, vi, dv) t(X[r, ]) %*% vi %*% dv %*% vi %*% X[r, ],
                                               subjects, Vi, dV[[i]])))
Q <- lapply(1:4, function(i) lapply(1:4, function(j)
  Reduce(`+`, Map(function(r, vi, di, dj) t(X[r, ]) %*% vi %*% di %*% vi %*% dj %*% vi %*% X[r, ],
                  subjects, Vi, dV[[i]], dV[[j]]))))
U <- matrix(0, 3, 3)
for (i in 1:4) for (j in 1:4) U <- U + W[i, j] * (Q[[i]][[j]] - P[[i]] %*% PhiD %*% P[[j]])
PhiDense <- PhiD + 2 * PhiD %*% U %*% PhiD

kr_df <- function(L) {
  # One row: A1 = A2 and the df are 2 / A1.
  L <- matrix(L, 1)
  Theta <- t(L) %*% solve(L %*% PhiD %*% t(L), L)
  A1 <- 0
  for (i in 1:4) for (j in 1:4)
    A1 <- A1 + W[i, j] * sum(diag(Theta %*% PhiD %*% P[[i]] %*% PhiD)) *
      sum(diag(Theta %*% PhiD %*% P[[j]] %*% PhiD))
  2 / A1
}
m <- "arms"
add(m, "fit", "m2rll", reml(theta))
b <- drop(PhiD %*% Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi)))
for (i in 1:3) {
  L <- numeric(3); L[i] <- 1
  add(m, "fit", paste0("est:", names3[i]), b[i])
  add(m, "model", paste0("se:", names3[i]), sqrt(PhiD[i, i]))
  add(m, "kr", paste0("se:", names3[i]), sqrt(PhiDense[i, i]))
  add(m, "kr", paste0("df:", names3[i]), kr_df(L))
  add(m, "pbkrtest", paste0("se:", names3[i]), sqrt(PhiA[i, i]))
  add(m, "pbkrtest", paste0("df:", names3[i]), get_Lb_ddf(fit, matrix(L, 1)))
  for (j in 1:i) {
    add(m, "model", paste0("cov:", names3[i], ",", names3[j]), PhiD[i, j])
    add(m, "kr", paste0("cov:", names3[i], ",", names3[j]), PhiDense[i, j])
  }
}
lsm <- list(A = c(1, 1, mean(d$Days)), B = c(1, 0, mean(d$Days)), "A-B" = c(0, 1, 0))
for (n in names(lsm)) {
  L <- matrix(lsm[[n]], 1)
  add(m, "lsmeans", paste0("est:", n), drop(L %*% b))
  add(m, "lsmeans", paste0("se:", n), sqrt(drop(L %*% PhiDense %*% t(L))))
  add(m, "lsmeans", paste0("df:", n), kr_df(L))
  add(m, "pbkrtest", paste0("lsm_se:", n), sqrt(drop(L %*% PhiA %*% t(L))))
}

# The summaries of the two matrices, tolerance t.
t <- 1.110223024625157e-12
summ <- function(M, kind) {
  e <- eigen(M, symmetric = TRUE)$values
  add(m, kind, "order", nrow(M))
  add(m, kind, "nonzero", sum(abs(M) > t))
  add(m, kind, "trace", sum(diag(M)))
  add(m, kind, "logdet", sum(log(e)))
  add(m, kind, "positive", sum(e > t))
  add(m, kind, "largest", max(e))
  add(m, kind, "smallest", min(e))
  add(m, kind, "condition", max(e) / min(e))
  add(m, kind, "frobenius", sqrt(sum(M^2)))
  add(m, kind, "infinity", max(rowSums(abs(M))))
}
Phi <- PhiD
PhiA <- PhiDense
summ(Phi, "summary_model")
summ(PhiA, "summary_adjusted")
em <- eigen(Phi, symmetric = TRUE)
S <- em$vectors %*% diag(1 / sqrt(em$values)) %*% t(em$vectors)
E <- S %*% PhiA %*% S
low <- lower.tri(E)
h <- sum((diag(E) - 1)^2) + sum(E[low]^2)
o <- sum(diag(E)^2) + sum(E[low]^2) + sum(em$values > t)
add(m, "summary_adjusted", "relative_trace", sum(diag(E)))
add(m, "summary_adjusted", "concordance", 1 - h / o)
add(m, "summary_adjusted", "difference", sqrt(sum((PhiA - Phi)^2)))
# tr(M^-1 A) - log det(M^-1 A) - n: how far A departs from M.
add(m, "summary_adjusted", "discrepancy",
    sum(diag(E)) - (determinant(PhiA)$modulus - determinant(Phi)$modulus) - nrow(Phi))
write_reference("peltrax_inference_kr_balanced_reference.csv")
