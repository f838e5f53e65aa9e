# Reference values of the spline members of examples/tests/programs/
# peltrax_spline_members.ovr and its data (examples/data/spline_members.csv,
# written here). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_spline_members.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# Every member of a SPLIT, SEPARATE or MULTISCALE spline is a column block of
# a cubic B-spline of one variable at one scale: its knots are t equally
# spaced interior knots of the variable's range (t = 3, or 2^L at scale L),
# d = 3 knots below and above continuing the spacing s = range / (t + 1),
# the innermost of them moved to the range's ends less or more 1.11e-13. The
# columns are splines::splineDesign over that vector with one more knot at
# each end (each basis function spans one knot beyond the vector). The fit
# of each step is lm over the intercept and the same columns: its residual
# variance SSE / (n - rank) and rank.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(splines))

set.seed(20240721)
n <- 40
d <- data.frame(x = round(runif(n, 0, 10), 2), z = round(runif(n, -2, 3), 2))
d$y <- round(sin(d$x) + 0.3 * d$z^2 + rnorm(n, sd = 0.3), 3)
d$g <- rep(1:8, each = 5)
write.csv(d, file.path(data_dir, "spline_members.csv"), row.names = FALSE, quote = FALSE)
d <- read.csv(file.path(data_dir, "spline_members.csv"))

# The columns of the cubic B-spline of v with t interior knots.
bspline_columns <- function(v, t, degree = 3) {
  lower <- min(v); upper <- max(v)
  s <- (upper - lower) / (t + 1)
  e <- 1.110223024625157e-13; lo <- lower - e
  while (!(lo < lower)) { e <- e * 10; lo <- lower - e }
  e <- 1.110223024625157e-13; hi <- upper + e
  while (!(hi > upper)) { e <- e * 10; hi <- upper + e }
  below <- c(lower - ((degree - 1):1) * s, lo)
  above <- c(hi, upper + (1:(degree - 1)) * s)
  knots <- c(below, lower + (1:t) * s, above)
  splineDesign(c(knots[1] - s, knots, knots[length(knots)] + s), v, ord = degree + 1)
}

# One step: its design columns after the intercept (_X2, _X3, ...) and the lm fit.
step <- function(model, blocks) {
  X <- do.call(cbind, blocks)
  for (j in seq_len(ncol(X)))
    for (i in seq_len(n)) add(model, paste0("_X", j + 1), as.character(i), X[i, j])
  f <- lm(d$y ~ X)
  add(model, "scale", "", sum(residuals(f)^2) / f$df.residual)
  add(model, "rank", "", f$rank)
}

step("split_x", list(bspline_columns(d$x, 3)))
step("separate_xz", list(bspline_columns(d$x, 3), bspline_columns(d$z, 3)))
step("multiscale_x", lapply(0:2, function(L) bspline_columns(d$x, 2^L)))
step("split_scales_xz", c(lapply(0:1, function(L) bspline_columns(d$x, 2^L)),
                          lapply(0:1, function(L) bspline_columns(d$z, 2^L))))
write_reference("peltrax_spline_members.csv")
