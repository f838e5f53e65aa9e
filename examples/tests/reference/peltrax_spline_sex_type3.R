# Type 3 test of Sex in distance ~ sp + Sex + sp*Sex (orthodont), sp the
# default cubic B-spline of age with t = 3 or t = 1 interior knots (knot
# vector as the procedure builds it), from the general form of the estimable
# functions. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_spline_sex_type3.R examples/data examples/tests/reference
#
# The design's columns: Intercept, sp (t + 4), Sex (Female, Male), sp*Sex
# (spline column j of Female, then of Male). Age takes four values a, so a
# row of X is x(a, s) and every estimable l is a sum of w(a, s) x(a, s).
# Type 3 sets to zero the coefficients of the effects that do not contain
# Sex (Intercept and sp): sum w = 0 and sum_s w(a, s) = 0 at each age, as the
# four ages' spline rows are independent. So l = M v with v(a) = w(a, Female)
# and M's column a = x(a, Female) - x(a, Male). The sp*Sex rows of the
# general form span those with sum v = 0 (no Sex coefficient); Sex's row is
# the part of the rest orthogonal to them: M'M v proportional to 1. Its Wald
# F over the residual variance of lm on the same columns.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(splines))

o <- read.csv(file.path(data_dir, "orthodont.csv"))
degree <- 3
for (t in c(3, 1)) {
  b <- bspline_knots(o$age, t, degree)
  knots <- b$knots; s <- b$s
  basis <- function(x) splineDesign(c(knots[1] - s, knots, knots[length(knots)] + s), x, ord = degree + 1)
  k <- t + degree + 1
  row <- function(x, female) {
    B <- basis(x)
    c(1, B, female, 1 - female, as.vector(rbind(B * female, B * (1 - female))))
  }
  female <- as.numeric(o$Sex == "Female")
  X <- t(sapply(seq_len(nrow(o)), function(i) row(o$age[i], female[i])))
  ages <- sort(unique(o$age))
  M <- sapply(ages, function(a) row(a, 1) - row(a, 0))
  v <- solve(crossprod(M), rep(1, length(ages)))
  L <- as.vector(M %*% v)
  XtX <- crossprod(X)
  G <- MASS::ginv(XtX)
  rank <- qr(X)$rank
  est <- G %*% crossprod(X, o$distance)
  s2 <- sum((o$distance - X %*% est)^2) / (nrow(X) - rank)
  model <- paste0("spline_t", t)
  add(model, "estimable", "", max(abs(L %*% G %*% XtX - L)))
  add(model, "columns", "", ncol(X))
  add(model, "dendf", "", nrow(X) - rank)
  add(model, "F", "", as.numeric((L %*% est)^2 / (t(L) %*% G %*% L) / s2))
}
write_reference("peltrax_spline_sex_type3.csv")
