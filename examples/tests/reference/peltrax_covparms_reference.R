# Reference values for the PELTRAX example of covariance-parameter inference
# (examples/peltrax_covparms.ovr): the asymptotic covariance of the
# covariance parameters as twice the inverse of the numerical Hessian of
# -2 log L in the variance parameters, and the likelihood-ratio statistics of
# the covariance tests from constrained refits.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_covparms_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# -2 log L is written out densely (V = Z G Z' + sigma^2 I per subject), so
# that the Hessian is that of the variance parameters themselves; the
# estimates come from lmer (REML or ML). The binomial model's values (its
# final linearised model) come from peltrax_pl_reference.R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({
  library(lme4)
  library(numDeriv)
})
options(digits = 17)
put <- add

# -2 log L (REML when `reml`) of y = X b + Z u + e, u ~ N(0, G) per subject,
# e ~ N(0, sigma^2 R0), R0 = diag(r0).
neg2ll <- function(par, y, X, Zs, subj, r0, reml, gmap) {
  G <- gmap(par)
  s2 <- par[length(par)]
  V <- matrix(0, length(y), length(y))
  for (s in unique(subj)) {
    i <- which(subj == s)
    Z <- Zs[i, , drop = FALSE]
    V[i, i] <- Z %*% G %*% t(Z) + s2 * diag(r0[i], length(i))
  }
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  f <- as.numeric(determinant(V)$modulus) + as.numeric(t(r) %*% Vi %*% r)
  if (reml) f <- f + as.numeric(determinant(XVX)$modulus)
  f
}
un2 <- function(p) matrix(c(p[1], p[2], p[2], p[3]), 2, 2)

# Sleep study, random intercept and slope, unstructured G: REML and ML.
ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ss$Subject <- factor(ss$Subject)
X <- cbind(1, ss$Days)
Zs <- cbind(1, ss$Days)
names_un <- c("UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual")
for (reml in c(TRUE, FALSE)) {
  m <- lmer(Reaction ~ Days + (Days | Subject), ss, REML = reml,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.02, rhoend = 1e-12)))
  vc <- VarCorr(m)$Subject
  par <- c(vc[1, 1], vc[2, 1], vc[2, 2], sigma(m)^2)
  H <- hessian(function(p) neg2ll(p, ss$Reaction, X, Zs, ss$Subject, rep(1, nrow(ss)), reml, un2), par)
  A <- 2 * solve(H)
  model <- if (reml) "un" else "un_ml"
  for (k in seq_along(par)) {
    put(model, "est", names_un[k], par[k])
    put(model, "se", names_un[k], sqrt(A[k, k]))
  }
  put(model, "cov", "UN(2,1)|UN(1,1)", A[2, 1])
  put(model, "cov", "Residual|UN(2,2)", A[4, 3])
}

# The likelihood-ratio tests of the REML fit by constrained refits.
full <- lmer(Reaction ~ Days + (Days | Subject), ss, REML = TRUE)
diagg <- lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), ss, REML = TRUE)
intercept <- lmer(Reaction ~ Days + (1 | Subject), ss, REML = TRUE)
slope <- lmer(Reaction ~ Days + (0 + Days | Subject), ss, REML = TRUE)
nore <- lm(Reaction ~ Days, ss)
d_full <- -2 * as.numeric(logLik(full))
d_nore <- -2 * as.numeric(logLik(nore, REML = TRUE))
lr <- function(m0) -2 * as.numeric(logLik(m0)) - d_full
put("un", "m2ll", "full", d_full)
put("un", "m2ll", "diagg", -2 * as.numeric(logLik(diagg)))
put("un", "chisq", "diagg", lr(diagg))
put("un", "chisq", "indep", d_nore - d_full)
put("un", "chisq", "zerog", d_nore - d_full)
put("un", "chisq", "un11", lr(slope))
put("un", "chisq", "un22", lr(intercept))
# p-values: the plain chi-square (DF) and the mixtures.
put("un", "p", "diagg", pchisq(lr(diagg), 1, lower.tail = FALSE))
put("un", "p", "zerog", pchisq(d_nore - d_full, 3, lower.tail = FALSE))

write_reference("peltrax_covparms_reference.csv")
