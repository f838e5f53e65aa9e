# A crossed normal model for the Laplace fit of
# test_peltrax_start_structures.cpp: raters s and items d crossed (20,000
# rows, every row its own pair), a two-level factor service, and lme4's ML
# fit of y ~ service + (1|s) + (1|d). Writes examples/data/crossed_normal.csv
# and peltrax_crossed_laplace.csv.
# Run from the checkout: Rscript examples/tests/reference/peltrax_crossed_laplace.R
library(lme4)
set.seed(2718)
ns <- 250; nd <- 120
d <- expand.grid(s = 1:ns, d = 1:nd)
d <- d[sort(sample(nrow(d), 20000)), ]
d$service <- ifelse(d$d %% 2 == 0, 1, 0)
d$y <- 3 + 0.4 * d$service + rnorm(ns, sd = 0.5)[d$s] + rnorm(nd, sd = 0.3)[d$d] + rnorm(nrow(d), sd = 1.2)
d$y <- round(d$y, 4)
write.csv(d[, c("s", "d", "service", "y")], "examples/data/crossed_normal.csv", row.names = FALSE)
m <- lmer(y ~ factor(service) + (1 | s) + (1 | d), d, REML = FALSE,
          control = lmerControl(optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-10)))
out <- data.frame(model = "crossed", quantity = "ml_m2ll", name = "", value = -2 * as.numeric(logLik(m)))
write.csv(out, "examples/tests/reference/peltrax_crossed_laplace.csv", row.names = FALSE)
print(out, digits = 15)
