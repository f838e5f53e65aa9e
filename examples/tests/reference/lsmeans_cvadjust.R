# The 95% quantile of the maximum |t| of LS-mean differences, for the
# simulated adjustments of the LS-means tests: one-way (8 balanced groups) and
# split-plot A*B with a random whole-plot intercept (REML), all pairwise
# differences and the differences with the first level. `slope` is the density
# of the maximum at the quantile (dP/dq), so that a coverage error r maps to a
# quantile error r / slope. The last lines print the same for the small
# families of the extension's own tests (host/ext/tests/data/multcomp_adjust.R)
# whose exact method is an approximation; test_lsmeans_sim.cpp holds them.
# Run from the repository root: Rscript examples/tests/reference/lsmeans_cvadjust.R
suppressMessages({library(mvtnorm); library(lme4)})
options(digits = 12)
set.seed(20261218)
alg <- GenzBretz(maxpts = 1e6, abseps = 1e-5, releps = 0)
pairs <- function(n) {
  K <- NULL
  for (i in 1:(n - 1)) for (j in (i + 1):n) { r <- rep(0, n); r[i] <- 1; r[j] <- -1; K <- rbind(K, r) }
  K
}
control <- function(n) { K <- NULL; for (k in 2:n) { r <- rep(0, n); r[k] <- 1; r[1] <- -1; K <- rbind(K, r) }; K }
quant <- function(V, K, df) {
  R <- cov2cor(K %*% V %*% t(K))
  cover <- function(q) pmvt(rep(-q, nrow(R)), rep(q, nrow(R)), corr = R, df = df, algorithm = alg)[1]
  q <- uniroot(function(q) cover(q) - 0.95, c(1.5, 6), tol = 1e-5)$root
  h <- 0.01
  c(q, (cover(q + h) - cover(q - h)) / (2 * h))
}
one <- read.csv("examples/data/oneway.csv")
one$g <- factor(one$g)
V1 <- vcov(lm(y ~ 0 + g, one))
sp <- read.csv("examples/data/splitplot.csv")
sp$cell <- factor(paste(sp$A, sp$B))
fit <- lmer(y ~ 0 + cell + (1 | wp), sp, REML = TRUE)
V2 <- as.matrix(vcov(fit))
out <- rbind(
  c("oneway", "pairs", 32, quant(V1, pairs(8), 32)),
  c("oneway", "control", 32, quant(V1, control(8), 32)),
  c("splitplot", "pairs", 15, quant(V2, pairs(9), 15)),
  c("splitplot", "control", 15, quant(V2, control(9), 15)))
colnames(out) <- c("data", "comparison", "df", "quantile", "slope")
write.csv(out, "examples/tests/reference/lsmeans_cvadjust.csv", row.names = FALSE, quote = FALSE)
V2 <- diag(c(0.3, 0.5, 0.25, 0.6, 0.4))
V3 <- matrix(c(0.50, 0.10, 0.05, 0.12, 0.10, 0.40, 0.08, 0.02,
               0.05, 0.08, 0.60, 0.09, 0.12, 0.02, 0.09, 0.45), 4)
print(rbind(unbalanced_pairs = quant(V2, pairs(5), 15),
            correlated_pairs = quant(V3, pairs(4), 12),
            correlated_control = quant(V3, control(4), 12)), digits = 12)
