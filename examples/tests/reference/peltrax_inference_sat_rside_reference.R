# Reference values for the PELTRAX example of Satterthwaite df with R-side
# covariance parameters (examples/peltrax_inference_sat_rside.ovr). Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_inference_sat_rside_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The sleep study, Reaction ~ Days, fitted by REML (which restricted
# pseudo-likelihood is for a normal response): model "ar1" has the ten days
# of a subject correlated by AR(1), R_s = s2 rho^|i-j|; "ar1g" adds a random
# intercept (V_s = s2b J + R_s); "cs" has compound-symmetric residuals
# (V_s = c J + s2 I), the same marginal model as a random intercept.
# For a row l the variance is v(theta) = l' (X'V(theta)^-1 X)^-1 l; its
# gradient g comes from numDeriv, W is twice the inverse of numDeriv's
# Hessian of the REML deviance, and df = 2 v^2 / (g'W g). Several rows:
# with L Phi L' = P D P', each eigenvector gives nu_i = 2 d_i^2 / (g_i'W g_i),
# E = sum nu_i / (nu_i - 2) over nu_i > 2, df = 2E / (E - k). The df do not
# depend on how theta is parameterised, so "cs" is also checked against
# lmerTest's Satterthwaite df of lmer(Reaction ~ Days + (1 | Subject)).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(numDeriv); library(nlme); library(lmerTest) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
X <- cbind(1, d$Days)
y <- d$Reaction
subjects <- split(seq_len(nrow(d)), d$Subject)
lag <- function(r) abs(outer(seq_along(r), seq_along(r), "-"))

V_of <- list(
  ar1 = function(th) lapply(subjects, function(r) th[2] * th[1]^lag(r)),
  ar1g = function(th) lapply(subjects, function(r) th[1] + th[3] * th[2]^lag(r)),
  cs = function(th) lapply(subjects, function(r) th[1] + th[2] * diag(length(r))))

phi_of <- function(Vs) {
  solve(Reduce(`+`, Map(function(r, v) t(X[r, ]) %*% solve(v, X[r, ]), subjects, Vs)))
}
reml <- function(Vf) function(th) {
  Vs <- Vf(th)
  Vi <- lapply(Vs, solve)
  XVX <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% X[r, ], subjects, Vi))
  XVy <- Reduce(`+`, Map(function(r, vi) t(X[r, ]) %*% vi %*% y[r], subjects, Vi))
  b <- solve(XVX, XVy)
  q <- sum(unlist(Map(function(r, vi) { e <- y[r] - X[r, ] %*% b; t(e) %*% vi %*% e }, subjects, Vi)))
  sum(sapply(Vs, function(v) determinant(v)$modulus)) + determinant(XVX)$modulus + q
}

start <- list(
  ar1 = function() {
    g <- gls(Reaction ~ Days, d, correlation = corAR1(form = ~ 1 | Subject), method = "REML")
    c(coef(g$modelStruct$corStruct, unconstrained = FALSE), g$sigma^2)
  },
  ar1g = function() {
    g <- lme(Reaction ~ Days, d, random = ~ 1 | Subject, correlation = corAR1(form = ~ 1 | Subject),
             method = "REML")
    c(as.numeric(VarCorr(g)[1, 1]), coef(g$modelStruct$corStruct, unconstrained = FALSE), g$sigma^2)
  },
  cs = function() {
    m <- lmer(Reaction ~ Days + (1 | Subject), d, REML = TRUE, control = tight)
    c(as.numeric(VarCorr(m)$Subject), sigma(m)^2)
  })

sat <- function(L, theta, W, Vf) {
  L <- rbind(L)
  Phi <- phi_of(Vf(theta))
  C <- L %*% Phi %*% t(L)
  if (nrow(L) == 1) {
    g <- grad(function(th) drop(L %*% phi_of(Vf(th)) %*% t(L)), theta)
    return(2 * drop(C)^2 / drop(t(g) %*% W %*% g))
  }
  e <- eigen(C, symmetric = TRUE)
  E <- 0
  for (i in seq_along(e$values)) {
    b <- drop(t(e$vectors[, i]) %*% L)
    g <- grad(function(th) drop(t(b) %*% phi_of(Vf(th)) %*% b), theta)
    nu <- 2 * e$values[i]^2 / drop(t(g) %*% W %*% g)
    if (nu > 2) E <- E + nu / (nu - 2)
  }
  if (E > nrow(L)) 2 * E / (E - nrow(L)) else 0
}

for (m in c("ar1", "ar1g", "cs")) {
  Vf <- V_of[[m]]
  dev <- reml(Vf)
  theta <- start[[m]]()
  for (it in 1:30) {
    gr <- grad(dev, theta)
    theta <- theta - solve(hessian(dev, theta), gr)
    if (max(abs(gr)) < 1e-9) break
  }
  W <- 2 * solve(hessian(dev, theta))
  Phi <- phi_of(Vf(theta))
  Vs <- Vf(theta)
  b <- Phi %*% Reduce(`+`, Map(function(r, v) t(X[r, ]) %*% solve(v, y[r]), subjects, Vs))
  add(m, "fit", "m2rll", dev(theta))
  for (i in seq_along(theta)) add(m, "fit", paste0("theta:", i), theta[i])
  lrows <- list(Intercept = c(1, 0), Days = c(0, 1), "day 5" = c(1, 5))
  for (n in names(lrows)) {
    l <- lrows[[n]]
    add(m, "est", n, sum(l * b))
    add(m, "se", n, sqrt(drop(t(l) %*% Phi %*% l)))
    add(m, "df", n, sat(l, theta, W, Vf))
  }
  L <- rbind(c(1, 0), c(0, 1))
  add(m, "df", "both", sat(L, theta, W, Vf))
  add(m, "f", "both", drop(t(L %*% b) %*% solve(L %*% Phi %*% t(L), L %*% b)) / 2)
  if (m == "cs") {
    fit <- lmer(Reaction ~ Days + (1 | Subject), d, REML = TRUE, control = tight)
    s <- summary(fit, ddf = "Satterthwaite")$coefficients
    add(m, "lmertest", "Intercept", s[1, "df"])
    add(m, "lmertest", "Days", s[2, "df"])
    add(m, "lmertest", "day 5", contest(fit, c(1, 5), ddf = "Satterthwaite")$DenDF)
    add(m, "lmertest", "both", contest(fit, L, ddf = "Satterthwaite")$DenDF)
  }
}
write_reference("peltrax_inference_sat_rside_reference.csv")
