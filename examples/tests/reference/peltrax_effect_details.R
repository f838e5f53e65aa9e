# Reference values of the spline details of twoway's x (examples/data/
# twoway.csv): EFFECT sp = SPLINE(x / DETAILS), a cubic B-spline with the
# default three equally spaced interior knots. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_effect_details.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The knot vector: t = 3 interior knots of the range spaced s = range / 4,
# d = 3 knots below and above continuing the spacing, the innermost of them
# moved to the range's ends less or more 1.11e-13. The basis is
# splines::splineDesign over that vector with one more knot at each end;
# the fit of y = A sp is lm over A and those columns: its residual variance
# SSE / (n - rank) and its rank tell that the knots listed are the knots
# the columns are made of.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(splines))

d <- read.csv(file.path(data_dir, "twoway.csv"))
degree <- 3; t <- 3
b <- bspline_knots(d$x, t, degree)
knots <- b$knots; s <- b$s
for (k in seq_along(knots)) add("spline_x", "knot", as.character(k), knots[k])
B <- splineDesign(c(knots[1] - s, knots, knots[length(knots)] + s), d$x, ord = degree + 1)
f <- lm(d$y ~ factor(d$A) + B)
add("spline_x", "scale", "", sum(residuals(f)^2) / f$df.residual)
add("spline_x", "rank", "", f$rank)
add("spline_x", "columns", "", ncol(B))
write_reference("peltrax_effect_details.csv")
