# Reference values for the PELTRAX example of profile-likelihood limits of
# variances (examples/peltrax_inference_profile.ovr). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_inference_profile_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# 1. dyestuff, Yield ~ 1 + (1 | Batch) by maximum likelihood with the residual
#    variance a parameter of its own (NOPROFILE): the profile limits of each
#    variance, the other variance and the mean refitted at every trial
#    value. Written out here: -2 log L of (s2b, s2) with the mean at its
#    generalised least-squares value, the other variance minimised by
#    optimize, the level found by uniroot ("plr"). lme4's
#    confint(profile(fit)) profiles the standard deviations (and
#    interpolates its profile by splines): its squared limits are written
#    under "lme4" for a looser comparison.
# 2. cbpp, incidence/size ~ period + (1 | herd), binomial, Laplace: the
#    profile limits of the herd variance, the fixed effects refitted at every
#    trial value of the variance, on glmer's Laplace deviance function
#    (theta the standard deviation, so the variance is theta^2), by uniroot
#    ("plr"); lme4's confint(profile()) squared under "lme4".
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4) })
options(digits = 17)

# ---- 1. dyestuff, ML, variances profiled ---------------------------------
d <- read.csv(file.path(data_dir, "dyestuff.csv"))
d$Batch <- factor(d$Batch)
groups <- split(d$Yield, d$Batch)
m2ll <- function(s2b, s2) {
  if (s2b < 0 || s2 <= 0) return(Inf)
  # V_i = s2 I + s2b J
  vis <- lapply(groups, function(y) { n <- length(y); solve(s2 * diag(n) + s2b * matrix(1, n, n)) })
  xvx <- sum(sapply(vis, sum))
  xvy <- sum(mapply(function(vi, y) sum(vi %*% y), vis, groups))
  mu <- xvy / xvx
  ld <- sum(sapply(groups, function(y) { n <- length(y); determinant(s2 * diag(n) + s2b * matrix(1, n, n))$modulus }))
  q <- sum(mapply(function(vi, y) { e <- y - mu; drop(t(e) %*% vi %*% e) }, vis, groups))
  ld + q + nrow(d) * log(2 * pi)
}
fit <- lmer(Yield ~ 1 + (1 | Batch), d, REML = FALSE, control = tight)
vc <- as.data.frame(VarCorr(fit))
start <- c(vc$vcov[1], vc$vcov[2])
o <- optim(start, function(p) m2ll(p[1], p[2]), method = "Nelder-Mead",
           control = list(reltol = 1e-16, maxit = 5000))
o <- optim(o$par, function(p) m2ll(p[1], p[2]), method = "BFGS", control = list(reltol = 1e-16, maxit = 1000))
est <- o$par
fmin <- m2ll(est[1], est[2])
prof_b <- function(x) optimize(function(s2) m2ll(x, s2), c(est[2] / 20, est[2] * 20), tol = 1e-12)$objective
prof_e <- function(x) optimize(function(s2b) m2ll(s2b, x), c(0, est[1] * 50), tol = 1e-12)$objective
cq <- qchisq(0.95, 1)
add("dyestuff", "fit", "m2ll", fmin)
add("dyestuff", "fit", "Intercept", est[1])
add("dyestuff", "fit", "Residual", est[2])
add("dyestuff", "plr", "lower:Intercept", uniroot(function(x) prof_b(x) - fmin - cq, c(est[1] / 50, est[1]), tol = 1e-12)$root)
add("dyestuff", "plr", "upper:Intercept", uniroot(function(x) prof_b(x) - fmin - cq, c(est[1], est[1] * 50), tol = 1e-12)$root)
add("dyestuff", "plr", "lower:Residual", uniroot(function(x) prof_e(x) - fmin - cq, c(est[2] / 10, est[2]), tol = 1e-12)$root)
add("dyestuff", "plr", "upper:Residual", uniroot(function(x) prof_e(x) - fmin - cq, c(est[2], est[2] * 10), tol = 1e-12)$root)
ci <- confint(profile(fit), level = 0.95)
add("dyestuff", "lme4", "lower:Intercept", ci[".sig01", 1]^2)
add("dyestuff", "lme4", "upper:Intercept", ci[".sig01", 2]^2)
add("dyestuff", "lme4", "lower:Residual", ci[".sigma", 1]^2)
add("dyestuff", "lme4", "upper:Residual", ci[".sigma", 2]^2)

# ---- 2. cbpp, binomial GLMM by Laplace -------------------------------------
cb <- read.csv(file.path(data_dir, "cbpp.csv"))
cb$herd <- factor(cb$herd)
cb$period <- factor(cb$period)
gfit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cb, family = binomial,
              control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                                     check.conv.grad = "ignore"))
dev <- update(gfit, devFunOnly = TRUE)
beta0 <- fixef(gfit)
fixed_at <- function(theta) {
  o <- optim(beta0, function(b) dev(c(theta, b)), method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  o <- optim(o$par, function(b) dev(c(theta, b)), method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
  optim(o$par, function(b) dev(c(theta, b)), method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))$value
}
th <- optimize(function(t) fixed_at(t), c(0.2, 1.5), tol = 1e-10)$minimum
gmin <- fixed_at(th)
gap <- function(v) fixed_at(sqrt(v)) - gmin - cq
add("cbpp", "fit", "Intercept", th^2)
add("cbpp", "plr", "lower:Intercept", uniroot(gap, c(th^2 / 50, th^2), tol = 1e-12)$root)
add("cbpp", "plr", "upper:Intercept", uniroot(gap, c(th^2, th^2 * 20), tol = 1e-12)$root)
gci <- confint(profile(gfit, which = "theta_"), level = 0.95)
add("cbpp", "lme4", "lower:Intercept", gci[1, 1]^2)
add("cbpp", "lme4", "upper:Intercept", gci[1, 2]^2)
write_reference("peltrax_inference_profile_reference.csv")
