# Type 3 test of Sex in distance ~ sp + Sex + sp*Sex (orthodont), sp a cubic
# B-spline of age with one interior knot at the midpoint (KNOTMETHOD=EQUAL(1)): the L row of Sex
# that PELTRAX prints (E3) is estimable, and its Wald F from lm on the same
# columns. Run on a developer machine:
#   Rscript peltrax_spline_class_type3.R ../../data/orthodont.csv > peltrax_spline_class_type3.csv
library(splines)
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
# The knots continue the interior knot's spacing (3) past the data's range.
B <- splineDesign(knots = seq(-1, 23, by = 3), x = d$age, ord = 4)
female <- as.numeric(d$Sex == "Female")
male <- 1 - female
X <- cbind(1, B, female, male, B * female, B * male)
# The columns interleave the two sexes within each spline column, as the
# design does (sp*Sex: column j of Female, then of Male).
X <- X[, c(1:8, as.vector(rbind(9:13, 14:18)))]
# The Sex row of the Type 3 coefficients: the sexes' difference plus the
# differences of their spline columns weighted by w (PELTRAX's E3 weights,
# read back as a check on estimability, not taken as truth).
w <- c(0.07268535371920665, 0.31695182623468293, 0.2207256400922217, 0.3169518262346819, 0.0726853537192059)
L <- c(0, rep(0, 5), 1, -1, as.vector(rbind(w, -w)))
XtX <- crossprod(X)
G <- MASS::ginv(XtX)
estimable <- max(abs(L %*% G %*% XtX - L))
b <- G %*% crossprod(X, d$distance)
rank <- qr(X)$rank
s2 <- sum((d$distance - X %*% b)^2) / (nrow(X) - rank)
F <- as.numeric((L %*% b)^2 / (t(L) %*% G %*% L) / s2)
cat("quantity,value\n")
cat(sprintf("estimable,%.3e\n", estimable))
cat(sprintf("rank,%d\n", rank))
cat(sprintf("dendf,%d\n", nrow(X) - rank))
cat(sprintf("F,%.15g\n", F))
