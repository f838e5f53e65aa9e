# The automatic transformation of the PRIOR sampler for the split-plot model
# y ~ A + B with a random intercept per whole plot (splitplot.csv): T has the
# rows (H00 / H10, 1) and (0, 1), H the information that TRANS= names:
#  - OBSERVED: the observed Hessian of -2 REML log L at the REML estimates,
#  - EXPECTED: its expectation tr(P V_a P V_b) at the REML estimates,
#  - MIVQUE0: the observed Hessian at the MIVQUE0 estimates (the MINQUE
#    equations at V = I).
# Run: Rscript korvel_prior_transforms.R (from this folder).
suppressMessages(library(lme4))
options(digits = 17)
d <- read.csv("../../data/splitplot.csv", colClasses = c("character", "character", "character", "numeric"))
X <- model.matrix(~ A + B, d)
y <- d$y
N <- nrow(d)
Z <- outer(d$wp, unique(d$wp), "==") * 1
D <- list(Z %*% t(Z), diag(1, N))
Pof <- function(th) {
  V <- th[1] * D[[1]] + th[2] * D[[2]]
  Vi <- solve(V)
  Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
}
hessians <- function(th) {
  P <- Pof(th)
  E <- O <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) {
    t2 <- sum(diag(P %*% D[[i]] %*% P %*% D[[j]]))
    E[i, j] <- t2
    O[i, j] <- -t2 + 2 * as.numeric(t(y) %*% P %*% D[[i]] %*% P %*% D[[j]] %*% P %*% y)
  }
  list(expected = E, observed = O)
}
fit <- lmer(y ~ A + B + (1 | wp), d, REML = TRUE)
est <- as.data.frame(VarCorr(fit))$vcov
# MIVQUE0: sum_b tr(P0 V_a P0 V_b) theta_b = y'P0 V_a P0 y at V = I.
P0 <- Pof(c(0, 1))
M <- matrix(0, 2, 2); r <- c(0, 0)
for (i in 1:2) {
  r[i] <- as.numeric(t(y) %*% P0 %*% D[[i]] %*% P0 %*% y)
  for (j in 1:2) M[i, j] <- sum(diag(P0 %*% D[[i]] %*% P0 %*% D[[j]]))
}
mivque0 <- solve(M, r)
stopifnot(all(mivque0 > 0))
h_est <- hessians(est)
h_miv <- hessians(mivque0)
row0 <- function(H) H[1, 1] / H[2, 1]
out <- data.frame(quantity = c("est_su", "est_se", "mivque0_su", "mivque0_se", "t00_observed", "t00_expected",
                               "t00_mivque0"),
                  value = c(est, mivque0, row0(h_est$observed), row0(h_est$expected), row0(h_miv$observed)))
write.csv(out, "korvel_prior_transforms.csv", row.names = FALSE)
