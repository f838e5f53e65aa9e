# Reference values for a user mean of a lognormal or t response under the
# Laplace approximation and quadrature (examples/tests/test_peltrax_inference_df.cpp).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_user_mean_scale.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The lognormal fit is the normal fit of log y: lme4's ML -2 log L. The t
# fit with 3 df: glmmTMB's Laplace -2 log L, its df held at 3.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})
options(digits = 17)
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                           value = format(value, digits = 17))
d <- read.csv(file.path(data_dir, "lognormal_times.csv")); d$s <- factor(d$s)
m <- lmer(log(y) ~ x + (1 | s), data = d, REML = FALSE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
add("lognormal", "m2ll", "laplace", -2 * as.numeric(logLik(m)))
d <- read.csv(file.path(data_dir, "t_scores.csv")); d$s <- factor(d$s)
m <- glmmTMB(y ~ x + (1 | s), data = d, family = t_family(), start = list(psi = log(3)),
             map = list(psi = factor(NA)))
add("t", "m2ll", "laplace", -2 * as.numeric(logLik(m)))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_user_mean_scale.csv"), row.names = FALSE, quote = TRUE)
