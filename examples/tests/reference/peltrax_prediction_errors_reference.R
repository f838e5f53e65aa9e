# Reference values for the prediction-error covariance of the random-effects
# solutions of pseudo-likelihood fits (examples/tests/programs/
# peltrax_prediction_errors.ovr), at covariance parameters held by PARMS /
# NOITER. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_prediction_errors_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The joint covariance of the fixed effects and the prediction errors of the
# random effects is the inverse of Henderson's mixed-model equations, formed
# densely over the whole data:
#   C = phi [X'R^-1X  X'R^-1Z; Z'R^-1X  Z'R^-1Z + G^-1]^-1,
# with R the residual covariance (phi I for a normal response; diag(1/w) of
# the final linearisation for a binomial one, phi = 1). From C: each
# subject's prediction standard errors sqrt(diag C22), the blocks C22_s and
# C21_s, and the standard error of each observation's conditional linear
# predictor sqrt(x'C11x + 2 z'C21 x + z'C22 z).
#
# sleepstudy: Reaction ~ Days + (Days | Subject), G unstructured, fitted by
# restricted maximum likelihood at G = (600, 10, 35) (UN(1,1), UN(2,1),
# UN(2,2)) and residual 650, all held: phi = 650.
# sleep_reml: the same model fitted (REML, residual variance profiled), at
# lme4's estimates converged tightly.
# sleep_int: the random intercepts alone, without SUBJECT=.
# cbpp: incidence/size ~ period + (1 | herd), binomial, logit link, the herd
# variance held at 0.4; the linearisation is iterated to its fixed point
# with that variance (largest relative change of b and u below 1e-13).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

joint <- function(X, Z, Rinv, Ginv, phi) {
  M <- rbind(cbind(t(X) %*% Rinv %*% X, t(X) %*% Rinv %*% Z),
             cbind(t(Z) %*% Rinv %*% X, t(Z) %*% Rinv %*% Z + Ginv))
  phi * solve(M)
}

write_joint <- function(model, C, X, Z, p, q, S, subject_of_row) {
  for (s in 1:S) {
    idx <- p + (s - 1) * q + 1:q
    for (i in 1:q) {
      add(model, "sepred", paste(s, i, sep = ","), sqrt(C[idx[i], idx[i]]))
      for (k in 1:i) add(model, "c22", paste(s, i, k, sep = ","), C[idx[i], idx[k]])
      for (l in 1:p) add(model, "c21", paste(s, i, l, sep = ","), C[idx[i], l])
    }
  }
  for (o in seq_len(nrow(X))) {
    w <- c(X[o, ], Z[o, ])
    add(model, "se_cond", as.character(o), sqrt(drop(t(w) %*% C %*% w)))
  }
}

# sleepstudy
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
n <- nrow(d); S <- nlevels(d$Subject); p <- 2; q <- 2
X <- cbind(1, d$Days)
Z <- matrix(0, n, S * q)
for (o in 1:n) {
  s <- as.integer(d$Subject[o])
  Z[o, (s - 1) * q + 1:2] <- c(1, d$Days[o])
}
G <- matrix(c(600, 10, 10, 35), 2) / 650
Gall <- kronecker(diag(S), G)
V <- Z %*% Gall %*% t(Z) + diag(n)
Vi <- solve(V)
XVX <- t(X) %*% Vi %*% X
b <- solve(XVX, t(X) %*% Vi %*% d$Reaction)
r <- d$Reaction - X %*% b
phi <- 650
C <- joint(X, Z, diag(n), kronecker(diag(S), solve(G)), phi)
add("sleep", "phi", "", phi)
for (k in 1:p) add("sleep", "estimate", as.character(k), b[k])
u <- Gall %*% t(Z) %*% Vi %*% r
for (k in 1:(S * q)) add("sleep", "u", as.character(k), u[k])
write_joint("sleep", C, X, Z, p, q, S)
fit <- lme4::lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE, control = tight)
vc <- lme4::VarCorr(fit)$Subject
phi <- sigma(fit)^2
C <- joint(X, Z, diag(n), kronecker(diag(S), solve(vc / phi)), phi)
add("sleep_reml", "phi", "", phi)
write_joint("sleep_reml", C, X, Z, p, q, S)

# sleep_int: Reaction ~ Days + (1 | Subject), the random intercepts named
# without SUBJECT= (one block of all rows), at G = 600 and residual 650, both
# held: phi = 650.
Z1 <- model.matrix(~ Subject - 1, d)
C <- joint(X, Z1, diag(n), diag(S) * 650 / 600, 650)
write_joint("sleep_int", C, X, Z1, p, 1, S)

# cbpp
d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd, levels = unique(d$herd))
d$period <- factor(d$period)
contrasts(d$period) <- contr.treatment(4, base = 4)
n <- nrow(d); S <- nlevels(d$herd); q <- 1
X <- model.matrix(~ period, d); p <- ncol(X)
Z <- model.matrix(~ herd - 1, d)
theta <- 0.4
fam <- binomial()
b <- coef(glm(cbind(incidence, size - incidence) ~ period, family = fam, data = d))
u <- rep(0, S)
for (it in 1:500) {
  eta <- drop(X %*% b + Z %*% u)
  mu <- fam$linkinv(eta)
  slope <- fam$mu.eta(eta)
  w <- slope^2 / (fam$variance(mu) / d$size)
  ystar <- eta + (d$incidence / d$size - mu) / slope
  V <- theta * Z %*% t(Z) + diag(1 / w)
  Vi <- solve(V)
  bn <- drop(solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% ystar))
  un <- drop(theta * t(Z) %*% Vi %*% (ystar - X %*% bn))
  old <- c(b, u); new <- c(bn, un)
  b <- bn; u <- un
  m_ <- (abs(old) + abs(new)) / 2
  if (max(abs(old - new)[m_ > 1e-12] / m_[m_ > 1e-12]) < 1e-13) break
}
# The covariance at the last linearisation, whose solutions are b and u.
C <- joint(X, Z, diag(w), diag(S) / theta, 1)
add("cbpp", "iterations", "", it)
for (k in 1:p) add("cbpp", "estimate", as.character(k), b[k])
for (k in 1:S) add("cbpp", "u", as.character(k), u[k])
write_joint("cbpp", C, X, Z, p, q, S)
write_reference("peltrax_prediction_errors_reference.csv")
