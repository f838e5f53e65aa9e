# Reference values of the integral approximation tests: -2 log marginal
# likelihood at chosen points (the deviance function of lme4::glmer with
# nAGQ = 1 and adaptive quadrature with nAGQ = k), the fits at the optimum,
# and direct numerical integration as an independent check of the quadrature.
suppressMessages(library(lme4))
options(digits = 17)
out <- data.frame(case = character(), k = integer(), value = numeric())
add <- function(case, k, value) out <<- rbind(out, data.frame(case = case, k = k, value = value))

# The inner iterations of the deviance function run to a tight tolerance, so
# that the values are those at the modes.
tight <- glmerControl(tolPwrss = 1e-13)

cbpp <- read.csv("cbpp.csv")
cbpp$herd <- factor(cbpp$herd); cbpp$period <- factor(cbpp$period)
theta <- 0.8; beta <- c(-1.3, -1.0, -1.1, -1.6)
# With nAGQ > 1 the deviance of an events/trials response is taken relative to
# the saturated model; its -2 log likelihood is added back so that every row
# is -2 log L.
saturated <- -2 * sum(dbinom(cbpp$incidence, cbpp$size, cbpp$incidence / cbpp$size, log = TRUE))
for (k in c(1, 3, 7, 25)) {
  f <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial,
             nAGQ = k, devFunOnly = TRUE, control = tight)
  add("cbpp_point", k, f(c(theta, beta)) + if (k > 1) saturated else 0)
}
# Direct integration per herd at the same point.
X <- model.matrix(~ period, cbpp)
eta0 <- drop(X %*% beta)
tot <- 0
for (h in levels(cbpp$herd)) {
  r <- cbpp$herd == h
  g <- function(u) sapply(u, function(v) exp(sum(dbinom(cbpp$incidence[r], cbpp$size[r],
                          plogis(eta0[r] + v), log = TRUE))) * dnorm(v, 0, theta))
  tot <- tot + log(integrate(g, -Inf, Inf, rel.tol = 1e-13)$value)
}
add("cbpp_point_exact", 0, -2 * tot)

ctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                    tolPwrss = 1e-12)
for (k in c(1, 7)) {
  m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial,
             nAGQ = k, control = ctl)
  add("cbpp_fit_m2ll", k, -2 * as.numeric(logLik(m)) + if (k > 1) saturated else 0)
  fe <- fixef(m)
  for (j in seq_along(fe)) add(paste0("cbpp_fit_beta", j - 1), k, fe[[j]])
  add("cbpp_fit_var", k, getME(m, "theta")^2)
}

# Poisson, random intercept and slope with an unstructured G = L L'.
d <- read.csv("poisson_slope.csv")  # written by make_data.py
d$s <- factor(d$s)
f <- glmer(y ~ x + (x | s), d, poisson, devFunOnly = TRUE, control = tight)
L <- c(0.6, 0.1, 0.25)  # lower triangle of L by columns
add("poisson_point", 1, f(c(L, 0.35, 0.25)))

# Binary, random intercept.
b <- read.csv("binary_intercept.csv")  # written by make_data.py
b$s <- factor(b$s)
for (k in c(1, 3, 7, 25)) {
  f <- glmer(y ~ x + (1 | s), b, binomial, nAGQ = k, devFunOnly = TRUE, control = tight)
  add("binary_point", k, f(c(1.2, -0.2, 0.7)))
}
for (k in c(1, 7)) {
  m <- glmer(y ~ x + (1 | s), b, binomial, nAGQ = k, control = ctl)
  add("binary_fit_m2ll", k, -2 * as.numeric(logLik(m)))
  fe <- fixef(m)
  for (j in seq_along(fe)) add(paste0("binary_fit_beta", j - 1), k, fe[[j]])
  add("binary_fit_var", k, getME(m, "theta")^2)
}
write.csv(out, "intapprox_refs.csv", row.names = FALSE)

print(out)
