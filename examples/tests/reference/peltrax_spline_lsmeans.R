# Reference values of the LS-means of a CLASS effect crossed with a spline
# (examples/tests/programs/peltrax_spline_lsmeans.ovr) and their data
# (examples/data/spline_lsmeans.csv, written here). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_spline_lsmeans.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The coefficients built by hand: with B the cubic B-spline columns of x
# (splines::splineDesign, three equally spaced interior knots) and Bbar their
# means over the data, the LS-mean of level i of g in y = s g s*g is
#   1, Bbar, e_i, Bbar (x) e_i       (spline column slowest, g fastest),
# and that of level j of h in y = s g h s*g averages s*g over g:
#   1, Bbar, 1/3 each, e_j, Bbar (x) (1/3, 1/3, 1/3);
# the same with a polynomial (x, x^2) in place of the spline.
# Each row is estimable: L G X'X = L with G a generalized inverse of X'X
# (the largest deviation is written as "estimability"). Estimates L b and
# standard errors sqrt(L G L' s2), s2 the residual variance of lm.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(splines); library(MASS) })

set.seed(11)
n <- 60
d <- data.frame(x = round(runif(n, 0, 10), 2), g = rep(c("a", "b", "c"), length.out = n),
                h = rep(c("p", "q"), each = n / 2))
d$y <- round(sin(d$x) + as.integer(factor(d$g)) * 0.5 + (d$h == "q") * 0.4 + rnorm(n, sd = 0.3), 3)
write.csv(d, file.path(data_dir, "spline_lsmeans.csv"), row.names = FALSE, quote = FALSE)
d <- read.csv(file.path(data_dir, "spline_lsmeans.csv"))

lower <- min(d$x); upper <- max(d$x); s <- (upper - lower) / 4
e <- 1.110223024625157e-13
knots <- c(lower - 2 * s, lower - s, lower - e, lower + (1:3) * s, upper + e, upper + s, upper + 2 * s)
B <- splineDesign(c(knots[1] - s, knots, knots[9] + s), d$x, ord = 4)
Bbar <- colMeans(B)
G3 <- outer(d$g, c("a", "b", "c"), "==") * 1
H2 <- outer(d$h, c("p", "q"), "==") * 1
SG <- do.call(cbind, lapply(1:7, function(k) B[, k] * G3))

reference <- function(model, X, L) {
  XtX <- crossprod(X)
  Gi <- ginv(XtX)
  b <- Gi %*% crossprod(X, d$y)
  r <- qr(X)$rank
  s2 <- sum((d$y - X %*% b)^2) / (n - r)
  add(model, "estimability", "", max(abs(L %*% Gi %*% XtX - L)))
  add(model, "df", "", n - r)
  for (i in seq_len(nrow(L))) {
    for (j in seq_len(ncol(L))) add(model, paste0("Row", i), as.character(j), L[i, j])
    add(model, "estimate", as.character(i), sum(L[i, ] * b))
    add(model, "stderr", as.character(i), sqrt(drop(L[i, , drop = FALSE] %*% Gi %*% L[i, ]) * s2))
  }
}

L1 <- t(sapply(1:3, function(i) { g <- diag(3)[i, ]; c(1, Bbar, g, as.vector(t(outer(Bbar, g)))) }))
reference("by_g", cbind(1, B, G3, SG), L1)
L2 <- t(sapply(1:2, function(j) {
  c(1, Bbar, rep(1 / 3, 3), diag(2)[j, ], as.vector(t(outer(Bbar, rep(1 / 3, 3)))))
}))
reference("by_h", cbind(1, B, G3, H2, SG), L2)
# A polynomial of degree 2 in place of the spline: its columns x and x^2.
P <- cbind(d$x, d$x^2)
Pbar <- colMeans(P)
PG <- do.call(cbind, lapply(1:2, function(k) P[, k] * G3))
L3 <- t(sapply(1:2, function(j) {
  c(1, Pbar, rep(1 / 3, 3), diag(2)[j, ], as.vector(t(outer(Pbar, rep(1 / 3, 3)))))
}))
reference("poly_by_h", cbind(1, P, G3, H2, PG), L3)
write_reference("peltrax_spline_lsmeans.csv")
