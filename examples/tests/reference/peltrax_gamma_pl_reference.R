# Reference values for examples/peltrax_gamma_pl.ovr: a gamma response (log
# link) with a random intercept per subject fitted by restricted and by
# maximum pseudo-likelihood. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_gamma_pl_reference.R examples/data examples/tests/reference [write-data]
# With a third argument it first writes examples/data/gamma_times.csv.
# Writes model, quantity, name, value. CI never runs R.
#
# The doubly iterative fit with lme4 as the linear mixed model: about the
# current fixed effects and subject effects the pseudo-response of the log
# link is eta + (y - mu) / mu with weight mu'(eta)^2 / V(mu) = 1 (V = mu^2),
# and lmer fits it with a residual variance equal to the gamma scale phi
# (var(y) = phi mu^2). The loop ends when nothing moves by more than 1e-8
# relative (below that lme4's own optimisation tolerance dominates); the last linear model's estimates are the pseudo-likelihood
# estimates, its residual variance the scale and its criterion the
# pseudo-likelihood criterion (lme4's constant is the same).
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(lme4))
if (length(args) >= 3) {
  set.seed(20261216)
  s <- rep(1:30, each = 8)
  x <- round(runif(240), 3)
  b <- rnorm(30, 0, 0.5)
  mu <- exp(1 + 0.8 * x + b[s])
  y <- signif(rgamma(240, shape = 3, rate = 3 / mu), 6)
  # z is y in other units (times 1000): the same fit with the intercept
  # moved by log(1000).
  write.csv(data.frame(s = s, x = x, y = y, z = y * 1000), file.path(data_dir, "gamma_times.csv"),
            row.names = FALSE)
}
d <- read.csv(file.path(data_dir, "gamma_times.csv"))
d$s <- factor(d$s)
X <- model.matrix(~ x, d)
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-3, rhoend = 1e-12))
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))
for (reml in c(TRUE, FALSE)) {
  beta <- c(log(mean(d$y)), 0)
  b <- numeric(nlevels(d$s))
  for (it in 1:200) {
    eta <- as.vector(X %*% beta) + b[as.integer(d$s)]
    mu <- exp(eta)
    d$P <- eta + (d$y - mu) / mu
    m <- lmer(P ~ x + (1 | s), d, REML = reml, control = ctl,
              start = if (it > 1) getME(m, "theta") else NULL)
    nb <- fixef(m); nre <- ranef(m)$s[, 1]
    change <- max(abs(c(nb, nre) - c(beta, b)) / pmax(abs(c(beta, b)), 1e-8))
    beta <- nb; b <- nre
    if (change < 1e-8) break
  }
  model <- if (reml) "rspl" else "mspl"
  vc <- as.data.frame(VarCorr(m))
  add(model, "estimate", "Intercept", beta[1])
  add(model, "estimate", "x", beta[2])
  add(model, "stderr", "Intercept", sqrt(vcov(m)[1, 1]))
  add(model, "stderr", "x", sqrt(vcov(m)[2, 2]))
  add(model, "covparm", "Intercept", vc$vcov[1])
  add(model, "residual", "", sigma(m)^2)
  add(model, "criterion", "", if (reml) REMLcrit(m) else deviance(m))
  add(model, "iterations", "", it)
}
write.csv(out, file.path(out_dir, "peltrax_gamma_pl_reference.csv"), row.names = FALSE)
print(out)
