# Reference values for the PELTRAX generalized linear model example, computed
# with R's glm on examples/data/glmcounts.csv (which this script also writes,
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
}
add("poisson", glm(count ~ grp + x, family = poisson(link = "log"), data = d))
add("binary", glm(event ~ grp + x, family = binomial(link = "logit"), data = d))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_glm_reference.csv"), row.names = FALSE)
