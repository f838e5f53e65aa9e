# Makes examples/data/scaled.csv: 24 subjects observed six times at x from -1
# to 1, with a random intercept (sd 0.5) shared by a gamma response yg (log
# link, intercept 1.2, slope 0.4, shape 3) and a negative binomial count yn
# (log link, intercept 1, slope 0.5, size 2). Run on a development machine:
#   Rscript examples/tests/reference/make_scaled_data.R examples/data
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "examples/data"
set.seed(20261215)
ns <- 24; m <- 6
s <- rep(1:ns, each = m)
x <- round(rep(seq(-1, 1, length.out = m), ns), 6)
u <- rnorm(ns, 0, 0.5)[s]
mu_g <- exp(1.2 + 0.4 * x + u)
yg <- round(rgamma(ns * m, shape = 3, rate = 3 / mu_g), 6)
mu_n <- exp(1.0 + 0.5 * x + u)
yn <- rnbinom(ns * m, size = 2, mu = mu_n)
write.csv(data.frame(s = s, x = x, yg = yg, yn = yn), file.path(out_dir, "scaled.csv"), row.names = FALSE, quote = FALSE)
