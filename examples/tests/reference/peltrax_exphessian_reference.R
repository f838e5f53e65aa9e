# Reference values for the covariance-parameter standard errors of a linear
# mixed model fitted by restricted maximum likelihood in PELTRAX
# (examples/tests/programs/peltrax_exphessian.ovr), with the observed and with
# the expected information of the restricted log likelihood. Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_exphessian_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Orthodont with some distances missing (unbalanced): distance ~ age +
# (1 | Subject); theta = (subject variance, residual variance) at lme4's
# REML estimates converged tightly. With V = s_b ZZ' + s_e I
# and P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1, the expected information is
# I_ij = tr(P V_i P V_j) / 2 (V_1 = ZZ', V_2 = I); the observed one is the
# negated Hessian of the restricted log likelihood, by numDeriv.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

d <- read.csv(file.path(data_dir, "orthodont_missing.csv"), na.strings = ".")
d <- d[!is.na(d$distance), ]
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
n <- nrow(d)
X <- model.matrix(~ age, d)
Z <- model.matrix(~ Subject - 1, d)
y <- d$distance
reml <- function(theta) {
  V <- theta[1] * Z %*% t(Z) + theta[2] * diag(n)
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
  -0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + drop(t(y) %*% P %*% y))
}
fit <- lme4::lmer(distance ~ age + (1 | Subject), d, REML = TRUE, control = tight)
theta <- c(as.numeric(lme4::VarCorr(fit)$Subject), sigma(fit)^2)
V <- theta[1] * Z %*% t(Z) + theta[2] * diag(n)
Vi <- solve(V)
P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
D <- list(Z %*% t(Z), diag(n))
expected <- matrix(0, 2, 2)
for (i in 1:2) for (j in 1:2) expected[i, j] <- 0.5 * sum(diag(P %*% D[[i]] %*% P %*% D[[j]]))
observed <- -numDeriv::hessian(reml, theta)
for (k in 1:2) {
  add("orthodont", "estimate", as.character(k), theta[k])
  add("orthodont", "se_observed", as.character(k), sqrt(solve(observed)[k, k]))
  add("orthodont", "se_expected", as.character(k), sqrt(solve(expected)[k, k]))
}
write_reference("peltrax_exphessian_reference.csv")
