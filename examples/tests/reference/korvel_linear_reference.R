# Reference values for examples/tests/programs/linear.ovr: linear models
# without RANDOM and REPEATED statements, computed with R's lm on
# examples/data/linear.csv (which this script also writes, from a fixed seed,
# when it is missing). Run on a development machine:
#   Rscript examples/tests/reference/korvel_linear_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Conventions: the CLASS variable's last level (sorted) is the zero level, so
# R's treatment contrasts take it as reference. "m2rll" is -2 times the
# restricted log likelihood (REML=TRUE), "m2ll" -2 times the log likelihood;
# the residual variance is RSS / (N - rank) under REML and RSS / N under ML.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
path <- file.path(data_dir, "linear.csv")
if (!file.exists(path)) {
  set.seed(20261215)
  n <- 80
  grp <- rep(c("a", "b", "c", "d"), length.out = n)
  x1 <- round(rnorm(n), 3)
  x2 <- round(runif(n, 0, 4), 3)
  w <- round(runif(n, 0.5, 3), 2)
  y <- round(1.5 + c(a = 0.6, b = -0.3, c = 0.2, d = 0)[grp] + 0.8 * x1 - 0.4 * x2 +
             rnorm(n, sd = 1 / sqrt(w)), 3)
  write.csv(data.frame(grp = grp, x1 = x1, x2 = x2, w = w, y = y), path,
            row.names = FALSE, quote = TRUE)
}
d <- read.csv(path)
d$grp <- relevel(factor(d$grp), ref = "d")
rows <- list()
add <- function(model, fit, ml) {
  s <- summary(fit)$coefficients
  nm <- rownames(s)
  n <- nobs(fit)
  rss <- sum(weighted.residuals(fit)^2)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "estimate", name = nm, value = s[, 1])
  # Standard errors with the model's own variance estimate (ML: RSS / N).
  scale <- if (ml) sqrt((n - fit$rank) / n) else 1
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "stderr", name = nm,
                                          value = s[, 2] * scale)
  sigma2 <- if (ml) rss / n else summary(fit)$sigma^2
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "residual", name = "", value = sigma2)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = if (ml) "m2ll" else "m2rll",
                                          name = "", value = -2 * as.numeric(logLik(fit, REML = !ml)))
  # Type 3 F tests: Wald chi-square of each effect's coefficients over its df,
  # with the model's variance estimate.
  b <- coef(fit)
  V <- vcov(fit) * scale^2
  for (eff in c("grp", "x1", "x2")) {
    idx <- if (eff == "grp") grep("^grp", names(b)) else which(names(b) == eff)
    chisq <- as.numeric(t(b[idx]) %*% solve(V[idx, idx, drop = FALSE]) %*% b[idx])
    rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "t3_f", name = eff,
                                            value = chisq / length(idx))
  }
}
add("reml", lm(y ~ grp + x1 + x2, data = d), FALSE)
add("ml", lm(y ~ grp + x1 + x2, data = d), TRUE)
add("weighted", lm(y ~ grp + x1 + x2, data = d, weights = w), FALSE)
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_linear_reference.csv"), row.names = FALSE)
