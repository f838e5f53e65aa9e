# Reference values for the PELTRAX example of Satterthwaite degrees of
# freedom of ESTIMATE and CONTRAST rows (examples/peltrax_inference_satterthwaite.ovr):
# the sleep study by REML (lme4, random intercept and slope per subject,
# unstructured G). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_satterthwaite_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value (quantity "Estimate", "StdErr", "DF",
# or for a contrast "DenDF" and "FValue"). CI never runs R.
#
# Rows act on (b, u). Their variance is l'C l, C the inverse of the
# mixed-model equations' matrix on the data's scale, as a function of the
# covariance parameters (UN(1,1), UN(2,1), UN(2,2), Residual); its gradient
# by numDeriv; the asymptotic covariance of the parameters is twice the
# inverse of numDeriv's Hessian of -2 log L (restricted) at the estimates.
# One row: df = 2 v^2 / (g'W g). Several rows: with L C L' = P D P', each
# eigenvector gives nu_i = 2 d_i^2 / (g_i'W g_i), E = sum nu_i / (nu_i - 2)
# over nu_i > 2, and df = 2E / (E - k). Rows of the fixed effects alone
# are also checked against lmerTest (printed, not written).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(numDeriv) })
options(digits = 17)

ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ss$Subject <- factor(ss$Subject, levels = unique(ss$Subject))
S <- nlevels(ss$Subject)
m1 <- lmer(Reaction ~ Days + (Days | Subject), ss, REML = TRUE, control = tight)
X <- getME(m1, "X")
Z <- as.matrix(getME(m1, "Z"))  # per subject its two columns in order
y <- ss$Reaction
vc <- as.matrix(VarCorr(m1)$Subject)
par_hat <- c(vc[1, 1], vc[2, 1], vc[2, 2], sigma(m1)^2)

G_of <- function(par) kronecker(diag(S), matrix(c(par[1], par[2], par[2], par[3]), 2))
C_of <- function(par) {
  W <- cbind(X, Z)
  M <- crossprod(W) / par[4]

  M[-(1:2), -(1:2)] <- M[-(1:2), -(1:2)] + solve(G_of(par))
  solve(M)
}
m2reml <- function(par) {
  V <- Z %*% G_of(par) %*% t(Z) + par[4] * diag(nrow(X))
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
}
W <- 2 * solve(hessian(m2reml, par_hat))
bu <- c(fixef(m1), as.vector(t(as.matrix(ranef(m1)$Subject))))

row <- function(lb, lr, w) c(lb, as.vector(outer(lr, w)))
unit <- function(i) replace(rep(0, S), i, 1)
df_rows <- function(L) {
  L <- rbind(L)
  k <- nrow(L)
  LCL <- L %*% C_of(par_hat) %*% t(L)
  if (k == 1) {
    g <- grad(function(p) drop(L %*% C_of(p) %*% t(L)), par_hat)
    return(list(df = 2 * LCL[1, 1]^2 / drop(t(g) %*% W %*% g), LCL = LCL))
  }
  e <- eigen(LCL, symmetric = TRUE)
  nu <- sapply(1:k, function(i) {
    pl <- t(e$vectors[, i]) %*% L
    g <- grad(function(p) drop(pl %*% C_of(p) %*% t(pl)), par_hat)
    2 * e$values[i]^2 / drop(t(g) %*% W %*% g)
  })
  E <- sum(nu[nu > 2] / (nu[nu > 2] - 2))
  list(df = 2 * E / (E - k), LCL = LCL)
}

estimates <- list(
  "day 5" = row(c(1, 5), c(0, 0), rep(0, S)),
  "slope" = row(c(0, 1), c(0, 0), rep(0, S)),
  "subj 1 day 5" = row(c(1, 5), c(1, 5), unit(1)),
  "avg day 5" = row(c(1, 5), c(1, 5), rep(1 / S, S)),
  "3 vs 1 slope" = row(c(0, 0), c(0, 1), unit(3) - unit(1)))
for (n in names(estimates)) {
  l <- estimates[[n]]
  d <- df_rows(l)
  add("sleep", "Estimate", n, sum(l * bu))
  add("sleep", "StdErr", n, sqrt(d$LCL[1, 1]))
  add("sleep", "DF", n, d$df)
}
contrasts_l <- list(
  "fixed" = rbind(row(c(1, 0), c(0, 0), rep(0, S)), row(c(0, 1), c(0, 0), rep(0, S))),
  "subject 1" = rbind(row(c(1, 0), c(1, 0), unit(1)), row(c(0, 1), c(0, 1), unit(1))))
for (n in names(contrasts_l)) {
  L <- contrasts_l[[n]]
  d <- df_rows(L)
  est <- L %*% bu
  add("sleep", "DenDF", n, d$df)
  add("sleep", "FValue", n, drop(t(est) %*% solve(d$LCL, est)) / nrow(L))
}

if (requireNamespace("lmerTest", quietly = TRUE)) {
  mt <- lmerTest::as_lmerModLmerTest(m1)
  cat("lmerTest day 5:", lmerTest::contest(mt, c(1, 5), joint = FALSE)$df, "\n")
  cat("lmerTest slope:", lmerTest::contest(mt, c(0, 1), joint = FALSE)$df, "\n")
  cat("lmerTest fixed F:", unlist(lmerTest::contest(mt, diag(2))[c("DenDF", "F value")]), "\n")
}
write_reference("peltrax_inference_satterthwaite_reference.csv")
