# Reference values for the rates of examples/peltrax_beta_pl.ovr: a beta
# response (logit link) with a random intercept per subject fitted by
# restricted pseudo-likelihood. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_beta_pl_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The doubly iterative fit with lme4 as the linear mixed model: about the
# current fixed effects and subject effects the pseudo-response is
# eta + (y - mu) / mu'(eta) with weight mu'(eta)^2 / (mu (1 - mu)), and
# lmer(REML) fits it with a residual variance s2 = 1 / (1 + phi) (the beta
# variance is mu (1 - mu) / (1 + phi)); the loop ends when nothing moves by
# more than 1e-10 relative. The estimates of the last linear model are the
# pseudo-likelihood estimates; "phi" is 1 / s2 - 1 and the subject variance
# is lmer's (in the data's units).
#
# glmmTMB's beta family fits the same model by maximum likelihood (Laplace):
# a different method, written for comparison only ("tmb").
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(lme4))
d <- read.csv(file.path(data_dir, "beta_rates.csv"))
d$s <- factor(d$s)
X <- model.matrix(~ x, d)
beta <- c(qlogis(mean(d$y)), 0)
b <- numeric(nlevels(d$s))
for (it in 1:200) {
  eta <- as.vector(X %*% beta) + b[as.integer(d$s)]
  mu <- plogis(eta)
  d1 <- mu * (1 - mu)
  d$P <- eta + (d$y - mu) / d1
  d$w <- d1^2 / (mu * (1 - mu))
  m <- lmer(P ~ x + (1 | s), d, weights = w, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-3, rhoend = 1e-12)))
  nb <- fixef(m); nre <- ranef(m)$s[, 1]
  change <- max(abs(c(nb, nre) - c(beta, b)) / pmax(abs(c(beta, b)), 1e-8))
  beta <- nb; b <- nre
  if (change < 1e-10) break
}
s2 <- sigma(m)^2
vc <- as.data.frame(VarCorr(m))
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))
add("rspl", "estimate", "Intercept", beta[1])
add("rspl", "estimate", "x", beta[2])
add("rspl", "stderr", "Intercept", sqrt(vcov(m)[1, 1]))
add("rspl", "stderr", "x", sqrt(vcov(m)[2, 2]))
add("rspl", "covparm", "Intercept", vc$vcov[1])
add("rspl", "residual", "", s2)
add("rspl", "phi", "", 1 / s2 - 1)
add("rspl", "iterations", "", it)
if (requireNamespace("glmmTMB", quietly = TRUE)) {
  t <- glmmTMB::glmmTMB(y ~ x + (1 | s), d, family = glmmTMB::beta_family())
  add("tmb", "estimate", "Intercept", glmmTMB::fixef(t)$cond[1])
  add("tmb", "estimate", "x", glmmTMB::fixef(t)$cond[2])
  add("tmb", "covparm", "Intercept", as.numeric(glmmTMB::VarCorr(t)$cond$s))
  add("tmb", "phi", "", glmmTMB::sigma(t))
}
write.csv(out, file.path(out_dir, "peltrax_beta_pl_reference.csv"), row.names = FALSE)
