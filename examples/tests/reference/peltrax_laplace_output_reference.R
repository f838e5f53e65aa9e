# Reference values for the conditional standard errors of PELTRAX OUTPUT
# after the Laplace fit of the herd data (binomial events/trials, random
# intercept per herd; examples/peltrax_laplace.ovr's first model). Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_laplace_output_reference.R examples/data examples/tests/reference
# Writes obs, quantity, name (empty), value. CI never runs R.
#
# glmer's fit (nAGQ = 1): fixed effects b, their covariance Cb (vcov), the
# intercepts' variance g and the conditional modes u. At the modes the
# working weights W = n mu (1 - mu); H = Z'WZ + I/g, A = Z'WX; the joint
# covariance of (b, u - mode) written out densely over all herds,
#   [Cb, -Cb A'H^-1; -H^-1 A Cb, H^-1 + H^-1 A Cb A'H^-1],
# and for an observation with rows x, z the conditional prediction variance
# [x z] C [x z]'. With the variance's uncertainty too ("stderr_full"): the
# covariance S of (b, g) is twice the inverse of numDeriv's Hessian of the
# Laplace deviance (glmer's devFunOnly at (sd, b), carried to g = sd^2), D
# the derivatives of the modes by (b, g) (-M, and H^-1 u / g^2), and the
# joint covariance [S_bb, S_b. D'; D S_.b, H^-1 + D S D'].
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages({ library(lme4); library(numDeriv) })

cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$herd <- factor(cbpp$herd, levels = unique(cbpp$herd))
cbpp$period <- factor(cbpp$period)
contrasts(cbpp$period) <- contr.treatment(4, base = 4)
fit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = cbpp, nAGQ = 1,
             control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                                   tolPwrss = 1e-13))
X <- model.matrix(~ period, cbpp)
Z <- model.matrix(~ herd - 1, cbpp)
b <- fixef(fit)
Cb <- as.matrix(vcov(fit))
g <- as.numeric(VarCorr(fit)$herd)
u <- ranef(fit)$herd[levels(cbpp$herd), 1]
eta <- drop(X %*% b + Z %*% u)
mu <- plogis(eta)
W <- cbpp$size * mu * (1 - mu)
Hi <- solve(t(Z) %*% (W * Z) + diag(ncol(Z)) / g)
M <- Hi %*% t(Z) %*% (W * X)
C <- rbind(cbind(Cb, -t(M %*% Cb)), cbind(-M %*% Cb, Hi + M %*% Cb %*% t(M)))
dev <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = cbpp, nAGQ = 1,
             devFunOnly = TRUE, control = glmerControl(tolPwrss = 1e-13))
sd <- sqrt(g)
St <- 2 * solve(hessian(function(p) dev(p), c(sd, b)))
J <- diag(c(2 * sd, rep(1, length(b))))
S0 <- J %*% St %*% t(J)
o <- c(2:(length(b) + 1), 1)  # (b, g)
S <- S0[o, o]
D <- cbind(-M, Hi %*% (u / g^2))
Sb <- S[seq_along(b), , drop = FALSE]
Cf <- rbind(cbind(S[seq_along(b), seq_along(b)], t(D %*% t(Sb))), cbind(D %*% t(Sb), Hi + D %*% S %*% t(D)))
out <- data.frame(obs = integer(), quantity = character(), name = character(), value = numeric())
for (i in 1:8) {
  w <- c(X[i, ], Z[i, ])
  out[nrow(out) + 1, ] <- list(i, "pred", "", eta[i])
  out[nrow(out) + 1, ] <- list(i, "stderr", "", sqrt(drop(t(w) %*% C %*% w)))
  out[nrow(out) + 1, ] <- list(i, "stderr_full", "", sqrt(drop(t(w) %*% Cf %*% w)))
}
out$value <- sapply(out$value, function(v) format(v, digits = 17))
write.csv(out, file.path(out_dir, "peltrax_laplace_output_reference.csv"), row.names = FALSE)
