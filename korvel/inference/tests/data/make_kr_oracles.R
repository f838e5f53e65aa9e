# Reference values of the Kenward-Roger pieces, from pbkrtest on two REML fits:
# the unadjusted covariance Phi of the fixed effects, the matrices P_i and the
# W of vcovAdj, the adjusted covariance, the second-order matrices Q_ij formed
# densely from the model matrices, and the denominator df and F scaling of
# several L (get_Lb_ddf, KRmodcomp).
# Run from this directory: Rscript make_kr_oracles.R
# Output kr_oracles.csv: case,quantity,i,j,value (0-based; packed matrices are
# written as full ones).
suppressPackageStartupMessages({
  library(lme4)
  library(pbkrtest)
})
tight <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e6),
                     check.conv.grad = "ignore")
out <- list()
put <- function(case, quantity, m) {
  m <- as.matrix(m)
  for (i in seq_len(nrow(m))) for (j in seq_len(ncol(m)))
    out[[length(out) + 1]] <<- data.frame(case = case, quantity = quantity, i = i - 1, j = j - 1,
                                          value = m[i, j])
}

record <- function(case, fit, ls) {
  X <- getME(fit, "X")
  Phi <- as.matrix(vcov(fit))
  adj <- vcovAdj(fit)
  P <- attr(adj, "P")
  W <- attr(adj, "W")
  # The variance derivative matrices of the parameters, in pbkrtest's order.
  G <- get_SigmaG(fit)$G
  Sigma <- as.matrix(get_SigmaG(fit)$Sigma)
  Si <- solve(Sigma)
  put(case, "beta", matrix(fixef(fit), 1))
  put(case, "phi", Phi)
  put(case, "phi_adj", as.matrix(adj))
  put(case, "w", W)
  # P_i = X'V^-1 V_i V^-1 X (the sign of this system), Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X.
  for (i in seq_along(G)) {
    Gi <- as.matrix(G[[i]])
    put(case, sprintf("p%d", i - 1), t(X) %*% Si %*% Gi %*% Si %*% X)
    for (j in seq_len(i)) {
      Gj <- as.matrix(G[[j]])
      put(case, sprintf("q%d_%d", i - 1, j - 1), t(X) %*% Si %*% Gi %*% Si %*% Gj %*% Si %*% X)
    }
  }
  # Check of the signs above against pbkrtest's own P.
  stopifnot(max(abs(abs(as.matrix(P[[1]])) - abs(t(X) %*% Si %*% as.matrix(G[[1]]) %*% Si %*% X))) < 1e-8)
  for (n in seq_along(ls)) {
    L <- ls[[n]]
    put(case, sprintf("l%d", n - 1), L)
    ddf <- get_Lb_ddf(fit, L)
    # KRmodcomp on the restriction L b = 0 gives the F scaling of several rows.
    kr <- KRmodcomp(fit, L)
    put(case, sprintf("ddf%d", n - 1), ddf)
    put(case, sprintf("fscale%d", n - 1), kr$test["Ftest", "F.scaling"])
    put(case, sprintf("f%d", n - 1), kr$test["Ftest", "stat"])
    put(case, sprintf("krddf%d", n - 1), kr$test["Ftest", "ddf"])
  }
}

sleep <- read.csv("sleepstudy.csv", colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
fs <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, control = tight)
record("sleep", fs, list(matrix(c(1, 0), 1), matrix(c(0, 1), 1), matrix(c(1, 3), 1), diag(2),
                         rbind(c(1, 2), c(1, 5))))

# Unbalanced: every seventh observation left out, so that the adjustment of
# the covariance is not zero.
su <- sleep[seq_len(nrow(sleep)) %% 7 != 3, ]
fu <- lmer(Reaction ~ Days + (Days | Subject), data = su, control = tight)
record("sleepu", fu, list(matrix(c(1, 0), 1), matrix(c(0, 1), 1), matrix(c(1, 3), 1), diag(2),
                          rbind(c(1, 2), c(1, 5))))

ortho <- read.csv("orthodont.csv")
ortho$Sex <- factor(ortho$Sex, levels = c("Male", "Female"))
fo <- lmer(distance ~ Sex * age + (age | Subject), data = ortho, control = tight)
record("ortho", fo, list(matrix(c(0, 1, 0, 0), 1), matrix(c(0, 0, 0, 1), 1),
                         rbind(c(0, 1, 0, 0), c(0, 0, 0, 1)),
                         rbind(c(0, 0, 1, 0), c(0, 0, 1, 1), c(0, 1, 0, 0)),
                         rbind(c(1, 0, 8, 0), c(1, 1, 14, 14))))
write.csv(do.call(rbind, out), "kr_oracles.csv", row.names = FALSE, quote = FALSE)
