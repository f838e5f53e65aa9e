# Reference values for examples/tests/programs/missing_response.ovr: the
# predictions of the observations whose response is missing, from the fit
# to the others: predict(fit, newdata) with and without the random effects,
# their standard errors from vcov (marginal) and from the inverse of the
# mixed-model equations (conditional), and the Satterthwaite df of each
# conditional prediction: 2 v^2 / g'Wg with v(theta) = l'C(theta)^-1 l over
# (b, u), g its gradient in theta = (UN(1,1), UN(2,1), UN(2,2), residual) by
# numDeriv and W = 2 H^-1, H the Hessian of -2 log L_R in theta (the
# Kenward-Roger df of one row is the same). Run on a development machine:
#   Rscript examples/tests/reference/korvel_missing_reference.R examples/data examples/tests/reference
# Writes korvel_missing_reference.csv: model, quantity, name (row number
# in the data), value. CI never runs R.
suppressPackageStartupMessages({ library(lme4); library(numDeriv) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "sleepstudy_missing.csv"), colClasses = c(Subject = "character"),
              na.strings = ".")
d$Subject <- factor(d$Subject)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
obs <- d[!is.na(d$Reaction), ]
fit <- lmer(Reaction ~ Days + (Days | Subject), data = obs, control = tight)
miss <- which(is.na(d$Reaction))
nd <- d[miss, ]
cond <- predict(fit, newdata = nd)
marg <- predict(fit, newdata = nd, re.form = NA)
# Henderson's inverse of the equations of the fit.
X <- as.matrix(getME(fit, "X")); Z <- as.matrix(getME(fit, "Z")); s2 <- sigma(fit)^2
G <- as.matrix(VarCorr(fit)$Subject)
Gfull <- kronecker(diag(nlevels(obs$Subject)), G)
C <- rbind(cbind(t(X) %*% X, t(X) %*% Z), cbind(t(Z) %*% X, t(Z) %*% Z + s2 * solve(Gfull))) / s2
Ci <- solve(C)
subj <- levels(obs$Subject)
# The equations and the restricted likelihood as functions of theta.
theta <- c(G[1, 1], G[2, 1], G[2, 2], s2)
Gof <- function(t) matrix(c(t[1], t[2], t[2], t[3]), 2)
Cof <- function(t) {
  Gi <- kronecker(diag(nlevels(obs$Subject)), solve(Gof(t)))
  solve(rbind(cbind(t(X) %*% X, t(X) %*% Z), cbind(t(Z) %*% X, t(Z) %*% Z + t[4] * Gi)) / t[4])
}
yo <- obs$Reaction
m2rll <- function(t) {
  V <- Z %*% kronecker(diag(nlevels(obs$Subject)), Gof(t)) %*% t(Z) + t[4] * diag(nrow(X))
  Vi <- solve(V); XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% yo); r <- yo - X %*% b
  as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
}
Wcov <- 2 * solve(hessian(m2rll, theta))
rows <- list()
add <- function(q, n, v) rows[[length(rows) + 1]] <<- data.frame(model = "missing", quantity = q, name = n,
                                                                  value = format(v, digits = 17))
for (k in seq_along(miss)) {
  x <- c(1, nd$Days[k])
  z <- rep(0, ncol(Z)); at <- (which(subj == nd$Subject[k]) - 1) * 2
  z[at + 1:2] <- x
  add("pred", miss[k], cond[k])
  add("stderr", miss[k], sqrt(as.numeric(t(c(x, z)) %*% Ci %*% c(x, z))))
  l <- c(x, z)
  v <- function(t) as.numeric(t(l) %*% Cof(t) %*% l)
  g <- grad(v, theta)
  add("df_sat", miss[k], 2 * v(theta)^2 / as.numeric(t(g) %*% Wcov %*% g))
  add("predm", miss[k], marg[k])
  add("stderrm", miss[k], sqrt(as.numeric(t(x) %*% vcov(fit) %*% x)))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_missing_reference.csv"), row.names = FALSE, quote = FALSE)
