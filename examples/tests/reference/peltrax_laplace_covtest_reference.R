# Reference values for the COVTEST statements after fits by the Laplace
# approximation and adaptive quadrature (examples/peltrax_laplace_levels.ovr):
# the likelihood-ratio statistic of a covariance parameter held at a value,
# -2 log L of glmer's deviance function maximised over the other
# parameters with the tested one held, less -2 log L at glmer's optimum.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_laplace_covtest_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
ctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                    tolPwrss = 1e-13)
# Minimises f from x0 twice (Nelder-Mead, then BFGS) to tight tolerances.
polish <- function(f, x0) {
  o <- optim(x0, f, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-14))
  o <- optim(o$par, f, method = "BFGS", control = list(maxit = 1000, reltol = 1e-15))
  o$value
}

# The herd and observation effects by the Laplace approximation: the herd
# variance held at 0.1.
cbpp <- read.csv(file.path(data_dir, "cbpp_obs.csv"))
cbpp$herd <- factor(cbpp$herd)
cbpp$obs <- factor(cbpp$obs)
cbpp$period <- factor(cbpp$period, levels = c("4", "1", "2", "3"))
m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd) + (1 | obs), cbpp, binomial,
           nAGQ = 1, control = ctl)
dev <- update(m, devFunOnly = TRUE)
th <- getME(m, "theta")  # obs.(Intercept), herd.(Intercept)
full <- dev(c(th, fixef(m)))
held <- polish(function(x) dev(c(x[1], sqrt(0.1), x[-1])), c(th[1], unname(fixef(m))))
add("cbpp_obs_laplace", "covtest_chisq", "herd 0.1", held - full)
# The herd variance held at 0: the model with the observation effect alone
# (its deviance function at theta 0, and the same by a fit without herds).
m0 <- glmer(cbind(incidence, size - incidence) ~ period + (1 | obs), cbpp, binomial, nAGQ = 1, control = ctl)
zero <- polish(function(x) dev(c(x[1], 0, x[-1])), c(getME(m0, "theta"), unname(fixef(m0))))
add("cbpp_obs_laplace", "covtest_chisq", "no herd", zero - full)
add("cbpp_obs_laplace", "covtest_chisq_refit", "no herd", -2 * c(logLik(m0)) + 2 * c(logLik(m)))

# The herd intercept by quadrature with 7 points: its variance held at 0.2.
cbpp$period <- factor(cbpp$period, levels = c("4", "1", "2", "3"))
m7 <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, binomial, nAGQ = 7,
            control = ctl)
dev7 <- update(m7, devFunOnly = TRUE)
full7 <- dev7(c(getME(m7, "theta"), fixef(m7)))
held7 <- polish(function(x) dev7(c(sqrt(0.2), x)), unname(fixef(m7)))
add("cbpp_quad7", "covtest_chisq", "herd 0.2", held7 - full7)
# The herd variance held at 0: the binomial model without herds (the
# deviance function at theta 0; glm's log likelihood has other constants
# than glmer's with nAGQ > 1).
g0 <- glm(cbind(incidence, size - incidence) ~ period, binomial, cbpp)
zero7 <- polish(function(x) dev7(c(0, x)), unname(coef(g0)))
add("cbpp_quad7", "covtest_chisq", "no herd", zero7 - full7)

write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_laplace_covtest_reference.csv"), row.names = FALSE)
