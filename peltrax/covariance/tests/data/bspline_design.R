# Cubic B-spline basis of the P-spline knot vector over [0, 5] with 4 interior
# knots, for the smoother design-row test. Run from this folder:
# Rscript bspline_design.R  (writes bspline_design.csv: x, then the 8 basis values)
library(splines)
e <- 1.110223024625157e-14
f <- 0 - e
g <- 5 + e
h <- 1
knots <- c(f - 3 * h, f - 2 * h, f - h, f, 1, 2, 3, 4, g, g + h, g + 2 * h, g + 3 * h)
x <- c(0.1, 1.3, 2.5, 3.0, 4.2, 4.99)
B <- splineDesign(knots, x, ord = 4, outer.ok = TRUE)
out <- data.frame(x = x, B)
write.csv(format(out, digits = 17), "bspline_design.csv", row.names = FALSE, quote = FALSE)
