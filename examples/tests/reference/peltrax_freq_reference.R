# Reference values for the PELTRAX example of frequencies and weights
# (examples/peltrax_freq.ovr), computed with R's glm, lm and lme4 on
# examples/data/freqweights.csv, which this script also writes from a fixed
# seed when it is missing, together with freqweights_expanded.csv (every row
# repeated as often as its frequency). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_freq_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Conventions: the CLASS variable's last level (sorted) is the zero level, so
# R's treatment contrasts take it as reference. "m2ll" is -2 times the full
# log likelihood, constants included; "m2rll" -2 times the restricted one.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
path <- file.path(data_dir, "freqweights.csv")
if (!file.exists(path)) {
  set.seed(20261215)
  subjects <- 12
  per <- 5
  id <- rep(seq_len(subjects), each = per)
  n <- subjects * per
  trt <- rep(c("a", "b"), length.out = n)
  x <- round(runif(n, -1, 1), 2)
  u <- rnorm(subjects, 0, 0.7)[id]
  w <- round(runif(n, 0.5, 3), 2)
  f <- sample(1:3, n, replace = TRUE)
  trials <- sample(4:9, n, replace = TRUE)
  eta <- -0.3 + 0.9 * x + ifelse(trt == "a", 0.5, 0) + u
  events <- rbinom(n, trials, plogis(eta))
  count <- rpois(n, exp(0.2 + 0.6 * x + ifelse(trt == "a", 0.3, 0)))
  y <- round(10 + 2 * x + ifelse(trt == "a", 1, 0) + 2 * u + rnorm(n, 0, 1.5 / sqrt(w)), 3)
  write.csv(data.frame(id = id, trt = trt, x = x, y = y, w = w, f = f, events = events, trials = trials,
                       count = count), path, row.names = FALSE, quote = TRUE)
}
d <- read.csv(path)
expanded <- d[rep(seq_len(nrow(d)), d$f), ]
write.csv(expanded, file.path(data_dir, "freqweights_expanded.csv"), row.names = FALSE, quote = TRUE)
d$trt <- relevel(factor(d$trt), ref = "b")
rows <- list()
put <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
}
fixed <- function(model, est, se) {
  put(model, "estimate", names(est), unname(est))
  put(model, "stderr", names(se), unname(se))
}

# Events/trials with a frequency: the frequency multiplies each observation's
# log likelihood, as glm's prior weights do for a binomial proportion.
fit <- glm(cbind(events, trials - events) ~ trt + x, family = binomial, weights = f, data = d,
           control = glm.control(epsilon = 1e-15, maxit = 100))
s <- summary(fit)$coefficients
fixed("binomial_freq", s[, 1], s[, 2])
put("binomial_freq", "m2ll", "", -2 * as.numeric(logLik(fit)))
put("binomial_freq", "events", "", sum(d$f * d$events))
put("binomial_freq", "trials", "", sum(d$f * d$trials))
put("binomial_freq", "sumfreq", "", sum(d$f))

# Poisson counts with a weight: it multiplies each log likelihood (constant
# included), as glm's prior weights do.
fit <- glm(count ~ trt + x, family = poisson, weights = w, data = d,
           control = glm.control(epsilon = 1e-15, maxit = 100))
s <- summary(fit)$coefficients
fixed("poisson_weight", s[, 1], s[, 2])
put("poisson_weight", "m2ll", "", -2 * sum(d$w * dpois(d$count, fitted(fit), log = TRUE)))
# Per observation: the Pearson residual (y - mu) / sqrt(mu / w) and the
# variance mu / w.
put("poisson_weight", "pearson", seq_len(nrow(d)), residuals(fit, type = "pearson"))
put("poisson_weight", "variance", seq_len(nrow(d)), fitted(fit) / d$w)

# A normal response with a weight and no random effects: weighted least
# squares, the residual variance by restricted likelihood.
fit <- lm(y ~ trt + x, weights = w, data = d)
s <- summary(fit)$coefficients
fixed("normal_weight", s[, 1], s[, 2])
put("normal_weight", "scale", "", summary(fit)$sigma^2)
put("normal_weight", "m2rll", "", -2 * as.numeric(logLik(fit, REML = TRUE)))

# A normal response with a weight and a random intercept per subject by
# restricted likelihood: the residual variance of an observation is
# sigma^2 / w.
fit <- lmer(y ~ trt + x + (1 | id), weights = w, data = d, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
fixed("lmm_weight", fixef(fit), sqrt(diag(as.matrix(vcov(fit)))))
vc <- as.data.frame(VarCorr(fit))
put("lmm_weight", "covparm", "Intercept", vc$vcov[1])
put("lmm_weight", "covparm", "Residual", vc$vcov[2])
put("lmm_weight", "m2rll", "", REMLcrit(fit))

# The same by maximum likelihood.
fit <- lmer(y ~ trt + x + (1 | id), weights = w, data = d, REML = FALSE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
fixed("lmm_weight_ml", fixef(fit), sqrt(diag(as.matrix(vcov(fit)))))
vc <- as.data.frame(VarCorr(fit))
put("lmm_weight_ml", "covparm", "Intercept", vc$vcov[1])
put("lmm_weight_ml", "covparm", "Residual", vc$vcov[2])
put("lmm_weight_ml", "m2ll", "", deviance(fit))

# Events/trials with a frequency and a random intercept per subject by the
# Laplace approximation and by adaptive quadrature with 7 points.
for (q in c(1, 7)) {
  fit <- glmer(cbind(events, trials - events) ~ trt + x + (1 | id), family = binomial, weights = f,
               data = d, nAGQ = q,
               control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12),
                                      tolPwrss = 1e-12))
  model <- if (q == 1) "glmm_freq_laplace" else "glmm_freq_quad"
  fixed(model, fixef(fit), sqrt(diag(as.matrix(vcov(fit)))))
  put(model, "covparm", "Intercept", as.data.frame(VarCorr(fit))$vcov[1])
  # -2 log likelihood of the Laplace fit only: with more points lme4 leaves
  # the binomial constants out of it.
  if (q == 1) put(model, "m2ll", "", -2 * as.numeric(logLik(fit)))
}

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "peltrax_freq_reference.csv"), row.names = FALSE, quote = TRUE)
