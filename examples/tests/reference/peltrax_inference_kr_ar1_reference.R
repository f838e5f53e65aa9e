# Reference values for the PELTRAX example of Kenward-Roger df with a
# covariance structure that is not linear in its parameters
# (examples/peltrax_inference_kr_ar1.ovr). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_kr_ar1_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The sleep study, Reaction ~ Days, the ten days of a subject correlated by
# an AR(1) structure, R_s = s2 rho^|i-j|, fitted by REML (which restricted
# pseudo-likelihood is for a normal response); model "ar1" has R alone,
# model "ar1g" adds a random intercept per subject (V_s = s2b J + R_s).
# Everything is formed densely, as in peltrax_inference_kr_reference.R for
# the linear case, with the terms of the second derivatives of V added:
# P_i = -X'V^-1 V_i V^-1 X, Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X,
# R_ij = X'V^-1 V_ij V^-1 X (V_rho,rho = s2 k(k-1) rho^(k-2) and
# V_rho,s2 = k rho^(k-1) for lag k), W twice the inverse of the Hessian
# (numDeriv) of the REML deviance in (s2b,) rho, s2, and
# Phi_A = Phi + 2 Phi (sum_ij W_ij (Q_ij - P_i Phi P_j - R_ij / 4)) Phi.
# The df and F scale of rows of L by the Kenward-Roger formulas; for
# KENWARDROGER2 the further term of the second derivatives (below), for
# KENWARDROGER(FIRSTORDER) the adjustment without the R_ij terms. The first
# derivatives of V are checked against central differences of V here.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(numDeriv); library(nlme) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
X <- cbind(1, d$Days)
subjects <- split(seq_len(nrow(d)), d$Subject)

run <- function(m, with_g) {
  np <- if (with_g) 3 else 2
  # th: (s2b,) rho, s2
  parts <- function(th) if (with_g) list(b = th[1], rho = th[2], s2 = th[3]) else list(b = 0, rho = th[1], s2 = th[2])
  lag <- function(r) abs(outer(seq_along(r), seq_along(r), "-"))
  V <- function(th) { p <- parts(th); lapply(subjects, function(r) { k <- lag(r); p$b + p$s2 * p$rho^k }) }
  dV <- function(th, i) {
    p <- parts(th)
    name <- if (with_g) c("b", "rho", "s2")[i] else c("rho", "s2")[i]
    lapply(subjects, function(r) {
      k <- lag(r)
      switch(name, b = matrix(1, length(r), length(r)),
             rho = p$s2 * k * ifelse(k == 0, 0, p$rho^pmax(k - 1, 0)),
             s2 = p$rho^k)
    })
  }
  d2V <- function(th, i, j) {
    p <- parts(th)
    nm <- if (with_g) c("b", "rho", "s2") else c("rho", "s2")
    pair <- sort(c(nm[i], nm[j]))
    lapply(subjects, function(r) {
      k <- lag(r)
      if (identical(pair, c("rho", "rho"))) p$s2 * k * (k - 1) * ifelse(k < 2, 0, p$rho^pmax(k - 2, 0))
      else if (identical(pair, c("rho", "s2"))) k * ifelse(k == 0, 0, p$rho^pmax(k - 1, 0))
      else matrix(0, length(r), length(r))
    })
  }
  reml <- function(th) {
    Vs <- V(th)
    Vi <- lapply(Vs, solve)
    XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
    XVy <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi))
    b <- solve(XVX, XVy)
    q <- sum(unlist(Map(function(r, vi) { e <- d$Reaction[r] - X[r, ] %*% b; t(e) %*% vi %*% e }, subjects, Vi)))
    sum(sapply(Vs, function(v) determinant(v)$modulus)) + determinant(XVX)$modulus + q
  }
  # Start from nlme's REML fit, then Newton on this deviance.
  g <- if (with_g) lme(Reaction ~ Days, d, random = ~ 1 | Subject, correlation = corAR1(form = ~ 1 | Subject), method = "REML")
       else gls(Reaction ~ Days, d, correlation = corAR1(form = ~ 1 | Subject), method = "REML")
  rho0 <- coef(g$modelStruct$corStruct, unconstrained = FALSE)
  theta <- if (with_g) c(as.numeric(VarCorr(g)[1, 1]), rho0, g$sigma^2) else c(rho0, g$sigma^2)
  for (it in 1:20) {
    gr <- grad(reml, theta)
    theta <- theta - solve(hessian(reml, theta), gr)
    if (max(abs(gr)) < 1e-9) break
  }
  # The analytic first derivatives against central differences.
  for (i in seq_len(np)) {
    h <- 1e-6 * max(1, abs(theta[i]))
    tp <- theta; tp[i] <- tp[i] + h
    tm <- theta; tm[i] <- tm[i] - h
    fd <- Map(function(a, b) (a - b) / (2 * h), V(tp), V(tm))
    stopifnot(max(abs(unlist(fd) - unlist(dV(theta, i)))) < 1e-5 * max(1, abs(unlist(dV(theta, i)))))
  }
  W <- 2 * solve(hessian(reml, theta))
  Vi <- lapply(V(theta), solve)
  XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
  Phi <- solve(XVX)
  b <- Phi %*% Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% d$Reaction[r], subjects, Vi))
  D <- lapply(seq_len(np), function(i) dV(theta, i))
  P <- lapply(seq_len(np), function(i) -Reduce(`+`, Map(function(r, vi, dv) t(X[r, ]) %*% vi %*% dv %*% vi %*% X[r, ],
                                                         subjects, Vi, D[[i]])))
  U <- matrix(0, 2, 2)
  for (i in seq_len(np)) for (j in seq_len(np)) {
    Q <- Reduce(`+`, Map(function(r, vi, di, dj) t(X[r, ]) %*% vi %*% di %*% vi %*% dj %*% vi %*% X[r, ],
                         subjects, Vi, D[[i]], D[[j]]))
    R <- Reduce(`+`, Map(function(r, vi, s) t(X[r, ]) %*% vi %*% s %*% vi %*% X[r, ], subjects, Vi, d2V(theta, i, j)))
    U <- U + W[i, j] * (Q - P[[i]] %*% Phi %*% P[[j]] - R / 4)
  }
  PhiA <- Phi + 2 * Phi %*% U %*% Phi
  kr <- function(L) kr_dense(L, b, Phi, PhiA, P, W)
  add(m, "fit", "m2rll", reml(theta))
  for (i in seq_len(np)) add(m, "fit", paste0("theta:", i), theta[i])
  add(m, "model", "se:Intercept", sqrt(Phi[1, 1]))
  add(m, "model", "se:Days", sqrt(Phi[2, 2]))
  for (n in c("Intercept", "Days")) {
    k <- kr(if (n == "Intercept") c(1, 0) else c(0, 1))
    add(m, "kr", paste0("se:", n), k$se)
    add(m, "kr", paste0("df:", n), k$df)
    add(m, "kr", paste0("est:", n), k$est)
  }
  k <- kr(c(1, 5))
  add(m, "kr", "se:day5", k$se)
  add(m, "kr", "df:day5", k$df)
  k <- kr(rbind(c(1, 0), c(0, 1)))
  add(m, "kr", "df:both", k$df)
  add(m, "kr", "fscale:both", k$scale)
  add(m, "kr", "f:both", k$F)
  # Without the second-derivative terms (what a linear-structure shortcut
  # would give), for the test that they matter here.
  U1 <- matrix(0, 2, 2)
  for (i in seq_len(np)) for (j in seq_len(np)) {
    R <- Reduce(`+`, Map(function(r, vi, s) t(X[r, ]) %*% vi %*% s %*% vi %*% X[r, ], subjects, Vi, d2V(theta, i, j)))
    U1 <- U1 + W[i, j] * R / 4
  }
  add(m, "nosecond", "se:Days", sqrt((PhiA + 2 * Phi %*% U1 %*% Phi)[2, 2]))
  # KENWARDROGER(FIRSTORDER): the same adjustment with the R_ij terms left
  # out, Phi_A = Phi + 2 Phi (sum_ij W_ij (Q_ij - P_i Phi P_j)) Phi; the df
  # (which read Phi, P and W only) are those above.
  PhiA1 <- PhiA + 2 * Phi %*% U1 %*% Phi
  for (n in c("Intercept", "Days")) {
    k <- kr_dense(if (n == "Intercept") c(1, 0) else c(0, 1), b, Phi, PhiA1, P, W)
    add(m, "first", paste0("se:", n), k$se)
    add(m, "first", paste0("df:", n), k$df)
  }
  add(m, "first", "se:day5", kr_dense(c(1, 5), b, Phi, PhiA1, P, W)$se)
  add(m, "first", "f:both", kr_dense(rbind(c(1, 0), c(0, 1)), b, Phi, PhiA1, P, W)$F)
  # KENWARDROGER2: Phi_A gains T = (1/4) sum_ij r_i W_ij dPhi/dtheta_j, with
  # r_i = tr(P J P V_i) over the whole data (every row at once, P = V^-1 -
  # V^-1 X Phi X'V^-1, J = sum_ij W_ij V_ij block diagonal) and dPhi/dtheta_j
  # = -Phi P_j Phi. The df are those of KENWARDROGER.
  blk <- function(ms) as.matrix(Matrix::bdiag(ms))
  Xo <- X[unlist(subjects), ]
  Vf <- blk(Vi)
  Pf <- Vf - Vf %*% Xo %*% Phi %*% t(Xo) %*% Vf
  J <- 0
  for (i in seq_len(np)) for (j in seq_len(np)) J <- J + W[i, j] * blk(d2V(theta, i, j))
  r2 <- sapply(seq_len(np), function(i) sum(diag(Pf %*% J %*% Pf %*% blk(D[[i]]))))
  T2 <- matrix(0, 2, 2)
  for (i in seq_len(np)) for (j in seq_len(np)) T2 <- T2 - 0.25 * r2[i] * W[i, j] * Phi %*% P[[j]] %*% Phi
  PhiA2 <- PhiA + T2
  for (n in c("Intercept", "Days")) {
    k <- kr_dense(if (n == "Intercept") c(1, 0) else c(0, 1), b, Phi, PhiA2, P, W)
    add(m, "kr2", paste0("se:", n), k$se)
  }
  add(m, "kr2", "se:day5", kr_dense(c(1, 5), b, Phi, PhiA2, P, W)$se)
  add(m, "kr2", "f:both", kr_dense(rbind(c(1, 0), c(0, 1)), b, Phi, PhiA2, P, W)$F)
  for (i in seq_len(np)) add(m, "kr2", paste0("r:", i), r2[i])
}
run("ar1", FALSE)
run("ar1g", TRUE)
write_reference("peltrax_inference_kr_ar1_reference.csv")
