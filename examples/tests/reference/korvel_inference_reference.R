# Reference values for the KORVEL inference example (examples/korvel_inference.ovr):
# Kenward-Roger standard errors and df of the fixed-effects solutions, the
# covariance of the solution, and the random-effects solutions with their
# prediction standard errors. Run on a development machine:
#   Rscript examples/tests/reference/korvel_inference_reference.R examples/data examples/tests/reference
# Writes korvel_inference_reference.csv: model, quantity, name, value. CI never runs R.
#
# Kenward-Roger needs W, the asymptotic covariance of the covariance parameters
# (variances and covariances themselves). pbkrtest takes the inverse expected
# information; KORVEL takes the inverse observed information (the Hessian of
# -2 log L_R). Both are written: "kr_*" from the dense formulas with the
# observed W, "pbkr_*" from pbkrtest. The dense formulas are checked against
# pbkrtest with pbkrtest's own W (stopifnot below).
# CLASS variables: the last level in sorted order is the reference (relevel).
suppressPackageStartupMessages({
  library(lme4); library(pbkrtest); library(numDeriv)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "reference_common.R"))

# Dense pieces of a fit with one random-effects term (q columns per subject),
# unstructured G: parameters G(1,1), G(2,1), G(2,2), ..., residual variance.
pieces <- function(fit) {
  X <- as.matrix(getME(fit, "X")); Z <- as.matrix(getME(fit, "Z")); y <- getME(fit, "y")
  q <- ncol(as.matrix(VarCorr(fit)[[1]])); s <- ncol(Z) / q
  idx <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]  # (1,1), (2,1), (2,2), ...
  dG <- lapply(seq_len(nrow(idx)), function(m) {
    E <- matrix(0, q, q); E[idx[m, 1], idx[m, 2]] <- 1; E[idx[m, 2], idx[m, 1]] <- 1
    Z %*% kronecker(diag(s), E) %*% t(Z)
  })
  dV <- c(dG, list(diag(nrow(X))))
  theta_of <- function(fit) {
    G <- as.matrix(VarCorr(fit)[[1]]); c(G[idx], sigma(fit)^2)
  }
  Vof <- function(th) Reduce(`+`, Map(`*`, th, dV))
  reml <- function(th) {
    V <- Vof(th); Vi <- solve(V); XVX <- t(X) %*% Vi %*% X
    b <- solve(XVX, t(X) %*% Vi %*% y); r <- y - X %*% b
    as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
  }
  list(X = X, Z = Z, y = y, q = q, s = s, dV = dV, theta = theta_of(fit), Vof = Vof, reml = reml)
}

kr_dense <- function(pc, W) {
  V <- pc$Vof(pc$theta); Vi <- solve(V); X <- pc$X
  Phi <- solve(t(X) %*% Vi %*% X)
  P <- lapply(pc$dV, function(D) t(X) %*% Vi %*% D %*% Vi %*% X)
  k <- length(P)
  Lambda <- 0 * Phi
  for (i in 1:k) for (j in 1:k) {
    Q <- t(X) %*% Vi %*% pc$dV[[i]] %*% Vi %*% pc$dV[[j]] %*% Vi %*% X
    Lambda <- Lambda + W[i, j] * (Q - P[[i]] %*% Phi %*% P[[j]])
  }
  list(Phi = Phi, PhiA = Phi + 2 * Phi %*% Lambda %*% Phi,
       D = lapply(P, function(Pi) Phi %*% Pi %*% Phi), W = W)
}
kr_df <- function(kr, L) {
  L <- matrix(L, nrow = if (is.matrix(L)) nrow(L) else 1)
  l <- nrow(L); Phi <- kr$Phi; W <- kr$W
  Theta <- t(L) %*% solve(L %*% Phi %*% t(L)) %*% L
  k <- length(kr$D); A1 <- 0; A2 <- 0
  for (i in 1:k) for (j in 1:k) {
    A1 <- A1 + W[i, j] * sum(diag(Theta %*% kr$D[[i]])) * sum(diag(Theta %*% kr$D[[j]]))
    A2 <- A2 + W[i, j] * sum(diag(Theta %*% kr$D[[i]] %*% Theta %*% kr$D[[j]]))
  }
  B <- (A1 + 6 * A2) / (2 * l)
  g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
  c1 <- g / (3 * l + 2 * (1 - g)); c2 <- (l - g) / (3 * l + 2 * (1 - g))
  c3 <- (l + 2 - g) / (3 * l + 2 * (1 - g))
  Estar <- 1 / (1 - A2 / l)
  Vstar <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
  rho <- Vstar / (2 * Estar^2)
  df <- 4 + (l + 2) / (l * rho - 1)
  c(df = df, scale = df / (Estar * (df - 2)))
}

solution_refs <- function(model, fit, names) {
  pc <- pieces(fit)
  H <- hessian(pc$reml, pc$theta)
  kr <- kr_dense(pc, 2 * solve(H))
  # The dense formulas with pbkrtest's own W reproduce vcovAdj.
  adj <- vcovAdj(fit)
  chk <- kr_dense(pc, attr(adj, "W"))
  stopifnot(max(abs(chk$PhiA - as.matrix(adj))) < 1e-7 * max(abs(as.matrix(adj))))
  b <- fixef(fit)
  for (i in seq_along(b)) {
    L <- rep(0, length(b)); L[i] <- 1
    d <- kr_df(kr, L)
    add(model, "estimate", names[i], b[i])
    add(model, "kr_stderr", names[i], sqrt(kr$PhiA[i, i]))
    add(model, "kr_df", names[i], d[["df"]])
    add(model, "pbkr_stderr", names[i], sqrt(as.matrix(adj)[i, i]))
    add(model, "pbkr_df", names[i], get_Lb_ddf(fit, L))
    for (j in seq_along(b)) {
      add(model, "covb", paste(names[i], names[j]), as.matrix(vcov(fit))[i, j])
      add(model, "kr_covb", paste(names[i], names[j]), kr$PhiA[i, j])
    }
  }
  # Random-effects solutions and prediction standard errors from the inverse
  # of the mixed-model equations (Henderson), G and sigma^2 at the estimates.
  X <- pc$X; Z <- pc$Z; s2 <- sigma(fit)^2
  G <- kronecker(diag(pc$s), as.matrix(VarCorr(fit)[[1]]))
  C <- rbind(cbind(t(X) %*% X, t(X) %*% Z), cbind(t(Z) %*% X, t(Z) %*% Z + s2 * solve(G))) / s2
  Ci <- solve(C)
  u <- as.vector(t(as.matrix(ranef(fit)[[1]])))
  pev <- diag(Ci)[ncol(X) + seq_along(u)]
  subj <- rownames(ranef(fit)[[1]])
  terms <- colnames(ranef(fit)[[1]])
  for (m in seq_along(u)) {
    nm <- paste(terms[(m - 1) %% pc$q + 1], subj[(m - 1) %/% pc$q + 1])
    add(model, "ranef", nm, u[m])
    add(model, "ranef_se", nm, sqrt(pev[m]))
  }
  kr
}

sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
fs <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, control = tight)
invisible(solution_refs("sleep_kr", fs, c("Intercept", "Days")))

# Unbalanced (every seventh observation left out): the adjustment is not zero.
su <- read.csv(file.path(data_dir, "sleepstudy_unbalanced.csv"), colClasses = c(Subject = "character"))
su$Subject <- factor(su$Subject)
fu <- lmer(Reaction ~ Days + (Days | Subject), data = su, control = tight)
invisible(solution_refs("sleepu_kr", fu, c("Intercept", "Days")))

ortho <- read.csv(file.path(data_dir, "orthodont.csv"))
ortho$Sex <- factor(ortho$Sex, levels = c("Male", "Female"))
fo <- lmer(distance ~ Sex * age + (age | Subject), data = ortho, control = tight)
kro <- solution_refs("ortho_kr", fo, c("Intercept", "Sex Female", "age", "age*Sex Female"))

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_inference_reference.csv"),
          row.names = FALSE, quote = FALSE)
