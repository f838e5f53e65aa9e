# Deletion diagnostics with refits: the random intercept and slope model of
# the sleep-deprivation data fitted again by REML without each subject in
# turn (update(fit, subset = ...) to convergence), and the statistics of each
# refit against the full fit. The objective is -2 times the restricted log
# likelihood without its constant; the asymptotic covariance of the
# covariance parameters (UN(1,1), UN(2,1), UN(2,2), residual) is twice the
# inverse Hessian of the objective in those parameters.
# The same for the first twelve observations, each deleted in turn (case
# "obsrefit", set = the 1-based data row).
# Writes korvel_influence_refits.csv: case, set (subject or row), statistic,
# value.
suppressMessages({library(lme4); library(numDeriv)})
d <- read.csv("../../data/sleepstudy.csv")
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12))
fit <- lmer(Reaction ~ Days + (Days | Subject), data = d, REML = TRUE, control = ctl)
natural <- function(f) {
  g <- as.matrix(VarCorr(f)$Subject)
  c(g[1, 1], g[2, 1], g[2, 2], sigma(f)^2)
}
parts <- function(theta, rows) {
  G <- matrix(c(theta[1], theta[2], theta[2], theta[3]), 2)
  X <- cbind(1, d$Days[rows]); y <- d$Reaction[rows]
  blocks <- split(seq_along(rows), d$Subject[rows], drop = TRUE)
  V <- matrix(0, length(rows), length(rows))
  for (b in blocks) {
    Z <- cbind(1, d$Days[rows][b])
    V[b, b] <- Z %*% G %*% t(Z) + theta[4] * diag(length(b))
  }
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  list(X = X, y = y, V = V, Vi = Vi, XVX = XVX, beta = drop(solve(XVX, t(X) %*% Vi %*% y)))
}
# The objective at theta with the fixed effects at beta (their GLS solution
# when beta is NULL).
objective <- function(theta, rows, beta = NULL) {
  p <- parts(theta, rows)
  if (is.null(beta)) beta <- p$beta
  r <- p$y - p$X %*% beta
  drop(determinant(p$V)$modulus + t(r) %*% p$Vi %*% r + determinant(p$XVX)$modulus)
}
all_rows <- seq_len(nrow(d))
theta <- natural(fit)
full <- parts(theta, all_rows)
F0 <- objective(theta, all_rows)
A <- 2 * solve(hessian(function(t) objective(t, all_rows), theta))
covB <- solve(full$XVX)
out <- list()
put <- function(set, stat, v, case = "refit") out[[length(out) + 1]] <<- data.frame(case = case, set = set, stat = stat, value = v)
# The refit without the rows U: its parameters, fixed effects and their
# covariance, the change in beta, its asymptotic covariance and the change
# in the parameters.
refit <- function(U) {
  keep <- setdiff(all_rows, U)
  f <- update(fit, data = d[keep, ])
  tU <- natural(f)
  pU <- parts(tU, keep)
  list(tU = tU, bU = pU$beta, CU = solve(pU$XVX), dB = full$beta - pU$beta,
       AU = 2 * solve(hessian(function(t) objective(t, keep), tU)), e = theta - tU)
}
# What every refit row shows: the change in beta and in the parameters
# measured by the full fit's covariances, the volume ratios, the root MSE
# and the distance.
put_common <- function(set, r, case) with(r, {
  put(set, "CookD", drop(t(dB) %*% solve(covB) %*% dB) / 2, case)
  put(set, "CovRatio", det(CU) / det(covB), case)
  put(set, "CookDCP", drop(t(e) %*% solve(A) %*% e), case)
  put(set, "CovRatioCP", det(AU) / det(A), case)
  put(set, "RMSE", sqrt(tU[4]), case)
  put(set, "RLD", objective(tU, all_rows, bU) - F0, case)
})
for (s in levels(d$Subject)) {
  U <- which(d$Subject == s)
  r <- refit(U)
  put_common(s, r, "refit")
  with(r, {
    put(s, "PRESS", sum((d$Reaction[U] - cbind(1, d$Days[U]) %*% bU)^2))
    put(s, "MDFFITS", drop(t(dB) %*% solve(CU) %*% dB) / 2)
    put(s, "CovTrace", abs(sum(diag(solve(covB) %*% CU)) - 2))
    put(s, "MDFFITSCP", drop(t(e) %*% solve(AU) %*% e))
    put(s, "CovTraceCP", abs(sum(diag(solve(A) %*% AU)) - 4))
    put(s, "Parm1", bU[1]); put(s, "Parm2", bU[2])
    for (i in 1:4) put(s, paste0("CovP", i), tU[i])
  })
}
for (u in 1:12) {
  r <- refit(u)
  put_common(u, r, "obsrefit")
  with(r, {
    x <- c(1, d$Days[u]); y <- d$Reaction[u]
    pred <- sum(x * full$beta); predU <- sum(x * bU)
    atU <- parts(tU, all_rows)              # all observations at the refit's parameters
    h <- drop(t(x) %*% solve(atU$XVX) %*% x)
    put(u, "Predicted", pred, "obsrefit"); put(u, "Residual", y - pred, "obsrefit")
    put(u, "Leverage", drop(t(x) %*% covB %*% t(full$X) %*% full$Vi[, u]), "obsrefit")
    put(u, "Student", (y - pred) / sqrt(full$V[u, u] - drop(t(x) %*% covB %*% x)), "obsrefit")
    put(u, "PRESSres", y - predU, "obsrefit")
    put(u, "RStudent", (y - pred) / sqrt(atU$V[u, u] - h), "obsrefit")
    put(u, "DFFITS", (pred - predU) / sqrt(h), "obsrefit")
  })
}
write.csv(do.call(rbind, out), "korvel_influence_refits.csv", row.names = FALSE)
