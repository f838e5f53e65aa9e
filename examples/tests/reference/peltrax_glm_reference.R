# Reference values for the PELTRAX generalized linear model example, computed
# with R's glm and lm on examples/data/glmcounts.csv (which this script also writes,
# from a fixed seed, when it is missing). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_glm_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Conventions: the CLASS variable's last level (sorted) is the zero level, so
# R's treatment contrasts take it as reference. "m2ll" is -2 times the full
# log likelihood, constants included.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
path <- file.path(data_dir, "glmcounts.csv")
if (!file.exists(path)) {
  set.seed(20261214)
  n <- 60
  grp <- rep(c("a", "b", "c"), length.out = n)
  x <- round(runif(n, -1, 1), 2)
  eta <- 0.4 + 0.8 * x + c(a = 0.3, b = -0.2, c = 0)[grp]
  count <- rpois(n, exp(eta))
  event <- rbinom(n, 1, plogis(-0.2 + 1.1 * x + c(a = 0.5, b = -0.4, c = 0)[grp]))
  write.csv(data.frame(grp = grp, x = x, count = count, event = event), path,
            row.names = FALSE, quote = TRUE)
}
d <- read.csv(path)
d$grp <- relevel(factor(d$grp), ref = "c")
rows <- list()
add <- function(model, fit) {
  s <- summary(fit)$coefficients
  nm <- rownames(s)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "estimate", name = nm, value = s[, 1])
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "stderr", name = nm, value = s[, 2])
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "m2ll", name = "",
                                          value = -2 * as.numeric(logLik(fit)))
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "aic", name = "", value = AIC(fit))
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "pearson", name = "",
                                          value = sum(residuals(fit, type = "pearson")^2))
  # The information criteria by their definitions, k the rank of the design
  # (and the scale, when the family has one), n the observations.
  n <- nobs(fit)
  m2ll <- -2 * as.numeric(logLik(fit))
  k <- attr(logLik(fit), "df")
  crit <- c(aicc = m2ll + 2 * k * n / (n - k - 1), bic = m2ll + k * log(n),
            caic = m2ll + k * (log(n) + 1), hqic = m2ll + 2 * k * log(log(n)))
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = names(crit), name = "", value = crit)
  # t tests with the residual degrees of freedom n - rank.
  rdf <- n - fit$rank
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "probt", name = nm,
                                          value = 2 * pt(-abs(s[, 1] / s[, 2]), rdf))
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "pearson_df", name = "",
                                          value = sum(residuals(fit, type = "pearson")^2) / rdf)
  # Type 3 Wald tests of each effect: chi-square of its coefficients, F = chi-square / df
  # against the residual degrees of freedom.
  b <- coef(fit)
  V <- vcov(fit)
  for (eff in c("grp", "x")) {
    idx <- if (eff == "grp") grep("^grp", names(b)) else which(names(b) == "x")
    chisq <- as.numeric(t(b[idx]) %*% solve(V[idx, idx, drop = FALSE]) %*% b[idx])
    df <- length(idx)
    rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("t3_numdf", "t3_chisq", "t3_f", "t3_probf"),
                                            name = eff,
                                            value = c(df, chisq, chisq / df, pf(chisq / df, df, rdf, lower.tail = FALSE)))
  }
}
# Converged far beyond the default so that the values hold to many digits.
tight <- glm.control(epsilon = 1e-14, maxit = 100)
add("poisson", glm(count ~ grp + x, family = poisson(link = "log"), data = d, control = tight))
add("binary", glm(event ~ grp + x, family = binomial(link = "logit"), data = d, control = tight))
# The normal linear model of the count, its scale estimated by restricted
# maximum likelihood: lm's estimates and standard errors, the residual
# variance SSE / (n - rank) with its asymptotic standard error
# sqrt(2 / (n - rank)) times it, and -2 restricted log likelihood.
f <- lm(count ~ grp + x, data = d)
s <- summary(f)$coefficients
rdf <- f$df.residual
s2 <- sum(residuals(f)^2) / rdf
rows[[length(rows) + 1]] <- data.frame(model = "normal", quantity = "estimate", name = rownames(s), value = s[, 1])
rows[[length(rows) + 1]] <- data.frame(model = "normal", quantity = "stderr", name = rownames(s), value = s[, 2])
rows[[length(rows) + 1]] <- data.frame(model = "normal", quantity = "probt", name = rownames(s), value = s[, 4])
rows[[length(rows) + 1]] <- data.frame(model = "normal", quantity = c("scale", "scale_stderr", "m2rll"), name = "",
                                       value = c(s2, s2 * sqrt(2 / rdf), -2 * as.numeric(logLik(f, REML = TRUE))))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_glm_reference.csv"), row.names = FALSE)
