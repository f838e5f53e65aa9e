# Reference values of the likelihood graphics test: -2 log restricted
# likelihood (with its constant) of the sleep study (Reaction = Days, random
# intercept and Days slope by Subject, variance components) at every point of
# a 4 x 4 x 2 grid of (Intercept, Days, Residual) variances, computed directly
# from V_i = Z_i diag(a, d) Z_i' + e I at the ratios of each point with the
# residual variance profiled out. The test forms the profiles (the
# smallest value at each parameter value) and the contour table (the smallest
# over Residual at each Intercept, Days pair) from these values.
#   Rscript examples/tests/reference/korvel_likelihood_graphics.R examples/data examples/tests/reference
# Writes intercept, days, residual, m2rll rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
sl <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
X <- model.matrix(~ Days, sl)
groups <- split(seq_len(nrow(sl)), factor(sl$Subject, levels = unique(sl$Subject)))
f <- criterion(X, sl$Reaction, groups, function(t, g) {
  Z <- X[g, , drop = FALSE]
  Z %*% diag(t[1:2]) %*% t(Z) + diag(t[3], length(g))
})
grid <- expand.grid(residual = c(600, 700), days = c(15, 25, 35, 45), intercept = c(300, 500, 700, 900))
grid <- grid[, c("intercept", "days", "residual")]
grid$m2rll <- format(apply(grid, 1, function(t) profiled(f, as.numeric(t))[["value"]]), digits = 17)
write.csv(grid, file.path(out_dir, "korvel_likelihood_graphics.csv"), row.names = FALSE, quote = FALSE)
