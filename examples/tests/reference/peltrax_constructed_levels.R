# Reference values of examples/tests/test_peltrax_constructed_levels.cpp.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_constructed_levels.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# Standardized polynomials (poly_rows.csv): y = g p with WEIGHT w and
# p = POLY(x / DEGREE=2 STANDARDIZE(METHOD=m)=s). The centre and scale of x:
# RANGE the midpoint and half the range of x over the rows whose x and g are
# known; MOMENTS the mean and standard deviation of x, WMOMENTS the w-weighted
# mean and sqrt(sum w (x - mean)^2 / (n - 1)), both over the rows the fit
# uses. =CENTER keeps the scale 1, =SCALE the centre 0. The fit is lm with
# weights w over g (last level the reference) and the two columns; the design
# columns are those two columns row by row.
#
# Splines of orthodont's age (four distinct values): the basis of the default
# B-spline with t = 3 or t = 1 interior knots (knot vector as the procedure
# builds it, see peltrax_effect_details.R) crossed with Sex: the rank of
# Sex sp sp*Sex and the residual variance of lm on those columns.
#
# ORDER=FREQ with FREQ f (freqweights.csv): the FREQ-weighted count of each trt.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(splines))

d <- read.csv(file.path(data_dir, "poly_rows.csv"), na.strings = c(".", ""))
known <- !is.na(d$x) & !is.na(d$g)
used <- known & !is.na(d$y) & d$w > 0
u <- d[used, ]
centres <- list(range = (min(d$x[known]) + max(d$x[known])) / 2, moments = mean(u$x),
                wmoments = sum(u$w * u$x) / sum(u$w))
scales <- list(range = (max(d$x[known]) - min(d$x[known])) / 2, moments = sd(u$x),
               wmoments = sqrt(sum(u$w * (u$x - centres$wmoments)^2) / (nrow(u) - 1)))
g <- factor(u$g, levels = c("c", "a", "b"))
for (m in c("range", "moments", "wmoments")) {
  for (s in c("center", "scale", "centerscale")) {
    c0 <- if (s == "scale") 0 else centres[[m]]
    s0 <- if (s == "center") 1 else scales[[m]]
    model <- paste(m, s, sep = "_")
    add(model, "centre", "", c0)
    add(model, "scale", "", s0)
    xs <- (d$x - c0) / s0
    for (i in seq_len(nrow(d))) {
      add(model, "_X5", as.character(i), if (is.na(xs[i])) NaN else xs[i])
      add(model, "_X6", as.character(i), if (is.na(xs[i])) NaN else xs[i]^2)
    }
    f <- lm(u$y ~ g + xs[used] + I(xs[used]^2), weights = u$w)
    b <- coef(f)
    est <- c(b[1], b[2], b[3], 0, b[4], b[5])
    for (k in seq_along(est)) add(model, "estimate", as.character(k), est[k])
    add(model, "scale_estimate", "", sum(u$w * residuals(f)^2) / f$df.residual)
  }
}
# The same polynomial crossed with g: y = g p*g.
xs <- (u$x - centres$moments) / scales$moments
f <- lm(u$y ~ g + g:xs + g:I(xs^2), weights = u$w)
b <- coef(f)
# Intercept, g a b c, s_x*g a b c, s_x^2*g a b c.
est <- c(b[1], b[2], b[3], 0, b["ga:xs"], b["gb:xs"], b["gc:xs"],
         b["ga:I(xs^2)"], b["gb:I(xs^2)"], b["gc:I(xs^2)"])
for (k in seq_along(est)) add("moments_crossed", "estimate", as.character(k), est[k])

o <- read.csv(file.path(data_dir, "orthodont.csv"))
degree <- 3
for (t in c(3, 1)) {
  b <- bspline_knots(o$age, t, degree)
  knots <- b$knots; s <- b$s
  B <- splineDesign(c(knots[1] - s, knots, knots[length(knots)] + s), o$age, ord = degree + 1)
  sex <- factor(o$Sex)
  X <- cbind(1, model.matrix(~ sex - 1), B, B * (sex == levels(sex)[1]), B * (sex == levels(sex)[2]))
  f <- lm(o$distance ~ X - 1)
  model <- paste0("spline_t", t)
  add(model, "rank", "", qr(X)$rank)
  add(model, "dendf", "", nrow(o) - qr(X)$rank)
  add(model, "scale", "", sum(residuals(f)^2) / (nrow(o) - qr(X)$rank))
  # Sex given sp and sp*Sex: the rank the Sex columns add to the others
  # taken with the between-level contrast (1 for two levels).
  add(model, "sex_df", "", nlevels(sex) - 1)
}

fw <- read.csv(file.path(data_dir, "freqweights.csv"))
fw <- fw[!is.na(fw$f) & fw$f >= 1, ]
counts <- tapply(floor(fw$f), fw$trt, sum)
for (k in names(counts)) add("order_freq", "count", k, counts[[k]])
write_reference("peltrax_constructed_levels.csv")
