# Reference values for the PELTRAX example of quasi-likelihood fits without
# random effects (examples/peltrax_quasi.ovr): the statements give the
# variance function (_VARIANCE_) and no log likelihood.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_quasi_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# stats::glm with family quasi() fits the same estimating equations; its
# dispersion is the Pearson statistic over the residual df, and the
# covariance of the estimates is the dispersion times the inverse expected
# information. A variance mu^1.5, which quasi() does not offer, is fitted by
# iteratively reweighted least squares written out here, and its
# quasi-likelihood -sum Q(mu; y) by integrate().
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
# The last level is the reference, as in the design of CLASS effects.
cbpp$period <- relevel(factor(cbpp$period), ref = "4")
cbpp$prop <- cbpp$incidence / cbpp$size
orth <- read.csv(file.path(data_dir, "orthodont.csv"))

tight <- glm.control(epsilon = 1e-14, maxit = 200)
put <- function(model, f, names) {
  s <- summary(f)
  b <- coef(f)
  se <- sqrt(diag(vcov(f)))
  for (k in seq_along(names)) {
    add(model, "estimate", names[k], b[[k]])
    add(model, "stderr", names[k], se[[k]])
  }
  add(model, "scale", "", s$dispersion)
}

# Counts with the variance mu, log link.
f <- glm(incidence ~ period, family = quasi(link = "log", variance = "mu"), data = cbpp, control = tight)
put("mu", f, c("Intercept", "period 1", "period 2", "period 3"))
mu <- fitted(f); y <- cbpp$incidence
# -2 log quasi-likelihood: twice the sum of mu - y log(mu), the closed form
# of -Q(mu; y) up to terms of y alone.
add("mu", "m2lql", "", 2 * sum(mu - y * log(mu)))
# The variance 2 mu integrated from y: half the Poisson deviance over 2.
add("twice_mu", "m2lql", "", deviance(glm(incidence ~ period, family = poisson, data = cbpp, control = tight)) / 2)

# Proportions with the variance mu(1 - mu), logit link.
f <- glm(prop ~ period, family = quasi(link = "logit", variance = "mu(1-mu)"), data = cbpp, control = tight)
put("binomial", f, c("Intercept", "period 1", "period 2", "period 3"))

# A positive response with the variance mu^2, log link.
f <- glm(distance ~ age, family = quasi(link = "log", variance = "mu^2"), data = orth, control = tight)
put("mu2", f, c("Intercept", "age"))

# The variance mu^1.5, log link, on the herd size: Fisher scoring to
# convergence.
X <- model.matrix(~ size, cbpp)
y <- cbpp$incidence
b <- c(log(mean(y)), 0)
for (it in 1:200) {
  eta <- drop(X %*% b); mu <- exp(eta)
  w <- mu^2 / mu^1.5
  z <- eta + (y - mu) / mu
  nb <- drop(solve(crossprod(X, w * X), crossprod(X, w * z)))
  if (max(abs(nb - b)) < 1e-14) { b <- nb; break }
  b <- nb
}
eta <- drop(X %*% b); mu <- exp(eta)
phi <- sum((y - mu)^2 / mu^1.5) / (nrow(X) - ncol(X))
cov <- phi * solve(crossprod(X, (mu^2 / mu^1.5) * X))
names <- c("Intercept", "size")
for (k in seq_along(names)) {
  add("mu15", "estimate", names[k], b[k])
  add("mu15", "stderr", names[k], sqrt(cov[k, k]))
}
add("mu15", "scale", "", phi)
q <- 0
for (i in seq_along(y))
  q <- q + integrate(function(t) (y[i] - t) / t^1.5, lower = y[i], upper = mu[i], rel.tol = 1e-12)$value
add("mu15", "m2lql", "", -2 * q)
write_reference("peltrax_quasi_reference.csv")
