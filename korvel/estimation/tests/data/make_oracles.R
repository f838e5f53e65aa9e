# Reference values of the KORVEL estimation tests, from lme4 and nlme with
# tightened optimiser tolerances. Run from this folder:
#   Rscript make_oracles.R
# Writes oracle_fits.csv: case, quantity, value.
suppressMessages({ library(lme4); library(nlme) })
ss <- read.csv("sleepstudy.csv"); ss$Subject <- factor(ss$Subject)
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, rhobeg = 1e-3, maxfun = 1e5))
out <- data.frame(case = character(), quantity = character(), value = numeric())
add <- function(case, q, v) out[nrow(out) + 1, ] <<- list(case, q, v)
# bobyqa's answer leaves gradients near 1e-6 in the covariance parameters (the
# deviance is too flat there for a derivative-free stop): polish theta by
# Newton steps on lme4's own deviance function with numDeriv's Richardson
# derivatives, then evaluate the model at the polished theta (one function
# evaluation from that start).
suppressMessages(library(numDeriv))
polish <- function(formula, data, reml) {
  m <- lmer(formula, data, REML = reml, control = ctl)
  dv <- lmer(formula, data, REML = reml, devFunOnly = TRUE)
  th <- getME(m, "theta")
  for (i in 1:6) {
    g <- grad(dv, th)
    if (max(abs(g)) < 5e-7) break
    th <- th - solve(hessian(dv, th), g)
  }
  stopifnot(max(abs(grad(dv, th))) < 5e-7)  # the floor of numDeriv on this deviance
  suppressWarnings(lmer(formula, data, REML = reml, start = list(theta = th),
                        control = lmerControl(optimizer = "nloptwrap", calc.derivs = FALSE,
                                              optCtrl = list(maxeval = 1))))
}
for (reml in c(TRUE, FALSE)) {
  case <- if (reml) "sleepstudy_un_reml" else "sleepstudy_un_ml"
  m <- polish(Reaction ~ Days + (Days | Subject), ss, reml)
  vc <- as.data.frame(VarCorr(m))
  add(case, "m2ll", if (reml) REMLcrit(m) else deviance(m))
  add(case, "un11", vc$vcov[1]); add(case, "un21", vc$vcov[3]); add(case, "un22", vc$vcov[2])
  add(case, "residual", sigma(m)^2)
  add(case, "beta0", fixef(m)[1]); add(case, "beta1", fixef(m)[2])
  se <- sqrt(diag(as.matrix(vcov(m))))
  add(case, "se0", se[1]); add(case, "se1", se[2])
}
# Random intercept only (VC): a second G structure.
m <- lmer(Reaction ~ Days + (1 | Subject), ss, REML = TRUE, control = ctl)
add("sleepstudy_vc_reml", "m2ll", REMLcrit(m))
add("sleepstudy_vc_reml", "vc", as.data.frame(VarCorr(m))$vcov[1])
add("sleepstudy_vc_reml", "residual", sigma(m)^2)
# Dyestuff: balanced one-way random Batch.
dy <- read.csv("dyestuff.csv"); dy$Batch <- factor(dy$Batch)
m <- lmer(Yield ~ 1 + (1 | Batch), dy, REML = TRUE, control = ctl)
add("dyestuff_vc_reml", "m2ll", REMLcrit(m))
add("dyestuff_vc_reml", "vc", as.data.frame(VarCorr(m))$vcov[1])
add("dyestuff_vc_reml", "residual", sigma(m)^2)
# REPEATED AR(1) per subject: gls with corAR1.
od <- read.csv("orthodont.csv"); od$Subject <- factor(od$Subject)
od$time <- as.integer((od$age - 8) / 2)
gc <- glsControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
for (meth in c("REML", "ML")) {
  case <- paste0("orthodont_ar1_", tolower(meth))
  g <- gls(distance ~ age, od, correlation = corAR1(form = ~ time | Subject), method = meth, control = gc)
  add(case, "m2ll", -2 * as.numeric(logLik(g)))
  add(case, "rho", coef(g$modelStruct$corStruct, unconstrained = FALSE))
  add(case, "residual", g$sigma^2)
  add(case, "beta0", coef(g)[1]); add(case, "beta1", coef(g)[2])
  # nlme's REML log-likelihood carries +1/2 log|X'X|; kept to compare.
  X <- model.matrix(~ age, od)
  add(case, "logdet_xtx", as.numeric(determinant(crossprod(X))$modulus))
}
# REPEATED TOEP(2) per subject: gls with a moving average of order 1 (the
# same model while the lag-1 correlation is below 1/2).
for (meth in c("REML", "ML")) {
  case <- paste0("orthodont_toep2_", tolower(meth))
  g <- gls(distance ~ age, od, correlation = corARMA(form = ~ time | Subject, q = 1),
           method = meth, control = gc)
  r1 <- corMatrix(g$modelStruct$corStruct)[[1]][2, 1]
  add(case, "m2ll", -2 * as.numeric(logLik(g)))
  add(case, "lag1", r1 * g$sigma^2)
  add(case, "residual", g$sigma^2)
}
# One subject (308) of sleepstudy, REPEATED AR(1) by REML.
one <- ss[ss$Subject == "308", ]; one$t <- seq_len(nrow(one))
g <- gls(Reaction ~ Days, one, correlation = corAR1(form = ~ t), method = "REML", control = gc)
add("one_subject_ar1_reml", "m2ll", -2 * as.numeric(logLik(g)))
add("one_subject_ar1_reml", "rho", coef(g$modelStruct$corStruct, unconstrained = FALSE))
add("one_subject_ar1_reml", "residual", g$sigma^2)
# MIVQUE0 in closed form (prior V = I): REML form
#   sum_b tr(P V_a P V_b) theta_b = y'P V_a P y,  P = I - X(X'X)^-1 X',
# ML form tr(V_a V_b) theta_b = r'V_a r with r = P y; V_a the derivative
# matrices of the UN(1,1), UN(2,1), UN(2,2) and residual parameters. On
# balanced sleepstudy both equal the REML and ML optima.
mivque0 <- function(d, reml) {
  X <- cbind(1, d$Days); y <- d$Reaction; n <- nrow(d)
  Z1 <- model.matrix(~ factor(Subject) - 1, d); Z2 <- Z1 * d$Days
  Vs <- list(Z1 %*% t(Z1), Z1 %*% t(Z2) + Z2 %*% t(Z1), Z2 %*% t(Z2), diag(n))
  P <- diag(n) - X %*% solve(crossprod(X), t(X))
  W <- if (reml) P else diag(n)
  r <- P %*% y
  A <- matrix(0, 4, 4); b <- numeric(4)
  for (a in 1:4) {
    b[a] <- drop(t(r) %*% Vs[[a]] %*% r)
    for (c in 1:4) A[a, c] <- sum(diag(W %*% Vs[[a]] %*% W %*% Vs[[c]]))
  }
  solve(A, b)
}
su <- read.csv("sleepstudy_unbalanced.csv")
for (case in c("sleepstudy", "sleepstudy_unbalanced")) {
  d <- if (case == "sleepstudy") ss else su
  for (reml in c(TRUE, FALSE)) {
    th <- mivque0(d, reml)
    name <- paste0(case, "_mivque0", if (reml) "" else "_ml")
    for (i in 1:4) add(name, c("un11", "un21", "un22", "residual")[i], th[i])
  }
}
# METHOD=TYPE1 in closed form on the split plot (y = B, random A and wp):
# sequential sums of squares after B, A, wp, their expectations
# E[SS_e] = sum_j tr(Z_j' Q_e Z_j) s2_j + df_e s2 with Q_e the difference of
# the projections before and after effect e, and s2 the residual mean square.
sp <- read.csv("splitplot.csv")
sp$A <- factor(sp$A); sp$B <- factor(sp$B); sp$wp <- factor(sp$wp)
proj <- function(M) { q <- qr(M); Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]; Q %*% t(Q) }
X <- model.matrix(~ B, sp); ZA <- model.matrix(~ A - 1, sp); ZW <- model.matrix(~ wp - 1, sp)
P0 <- proj(X); P1 <- proj(cbind(X, ZA)); P2 <- proj(cbind(X, ZA, ZW))
Q <- list(P1 - P0, P2 - P1); Z <- list(ZA, ZW); y <- sp$y
s2 <- drop(t(y) %*% (diag(nrow(sp)) - P2) %*% y) / (nrow(sp) - qr(cbind(X, ZA, ZW))$rank)
C <- matrix(0, 2, 2); b <- numeric(2)
for (e in 1:2) {
  b[e] <- drop(t(y) %*% Q[[e]] %*% y) - round(sum(diag(Q[[e]]))) * s2
  for (j in 1:2) C[e, j] <- sum(diag(t(Z[[j]]) %*% Q[[e]] %*% Z[[j]]))
}
th <- solve(C, b)
add("splitplot_type1", "A", th[1]); add("splitplot_type1", "wp", th[2])
add("splitplot_type1", "residual", s2)
write.csv(out, "oracle_fits.csv", row.names = FALSE, quote = TRUE)
print(out, digits = 12)
