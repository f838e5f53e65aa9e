# Reference values for the SUBGRADIENT= data set after METHOD=QUAD
# (examples/tests/test_peltrax_subgradient.cpp). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_subgradient_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Contagious bovine pleuropneumonia: incidence/size ~ period with a random
# intercept per herd, fitted by adaptive quadrature with 25 points (glmer
# nAGQ = 25). At those estimates each herd's -2 log marginal likelihood,
# -2 log of the integral over u of prod_j Binomial(y_j; n_j, 1/(1+exp(-x_j b -
# u))) times the normal density of u with variance s2, is formed by
# integrate() and differentiated by central differences in (b, s2): the
# herd's row of the data set. The estimates are written too: the product's
# own lie within the optimisers' tolerances of them.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd, levels = unique(d$herd))
# The last period is the reference level, as in the product's design.
d$period <- factor(d$period, levels = c("4", "1", "2", "3"))
fit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), d, family = binomial, nAGQ = 25,
             control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
b <- fixef(fit)
s2 <- as.numeric(VarCorr(fit)$herd)
X <- model.matrix(~ period, d)
theta <- unname(c(b, s2))
for (k in seq_along(theta)) add("cbpp_quad", "estimate", paste0("p", k), unname(theta[k]))

herd_m2ll <- function(t, at) {
  eta0 <- drop(X[at, , drop = FALSE] %*% t[1:4])
  y <- d$incidence[at]; n <- d$size[at]
  f <- function(u) sapply(u, function(v) exp(sum(dbinom(y, n, plogis(eta0 + v), log = TRUE))) * dnorm(v, 0, sqrt(t[5])))
  -2 * log(integrate(f, -Inf, Inf, rel.tol = 1e-13, abs.tol = 0)$value)
}
h <- 1e-5
for (lev in levels(d$herd)) {
  at <- which(d$herd == lev)
  for (k in seq_along(theta)) {
    e <- rep(0, length(theta)); e[k] <- h * max(1, abs(theta[k]))
    g <- (herd_m2ll(theta + e, at) - herd_m2ll(theta - e, at)) / (2 * e[k])
    add("cbpp_quad", paste0("herd", lev), paste0("Gradient", k), g)
  }
}
write_reference("peltrax_subgradient_reference.csv")
