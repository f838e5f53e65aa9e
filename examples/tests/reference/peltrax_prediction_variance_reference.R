# Reference values for the joint prediction variance of the fixed effects and
# the random-effects solutions after a Laplace fit of the cbpp herds
# (binomial, random intercept per herd, period 4 the reference level). Run on
# a development machine:
#   Rscript examples/tests/reference/peltrax_prediction_variance_reference.R examples/data examples/tests/reference
# glmmTMB fits the same model by the Laplace approximation; TMB's joint
# precision of the fixed effects, the random effects and the covariance
# parameter, inverted, is the covariance of the estimates and the prediction
# errors: H^-1 + J V J' for the random effects (H their conditional Hessian,
# J the derivatives of the modes by the parameters, V the parameters'
# covariance) and the cross terms V J' with the fixed effects. Its value does
# not depend on how the variance is parameterised. Writes model "laplace",
# quantity "joint", name "<row>,<column>" over the four fixed effects
# (Intercept, period1, period2, period3) and then the 15 herds in level
# order, numbered from 1; quantity "herd" names the herd of each row. Model
# "un": the Poisson counts of examples/data/counts.csv with a random
# intercept and slope in x per subject s (unstructured), over the two fixed
# effects and then each subject's intercept and slope, subjects in level
# order (quantity "subject" names the subject of each pair of rows).
# CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(glmmTMB); library(TMB) })
options(digits = 17)

cb <- read.csv(file.path(data_dir, "cbpp.csv"))
cb$herd <- factor(cb$herd)
cb$period <- factor(cb$period)
contrasts(cb$period) <- contr.treatment(4, base = 4)
fit <- glmmTMB(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = cb)
sd <- sdreport(fit$obj, getJointPrecision = TRUE)
keep <- rownames(sd$jointPrecision) %in% c("beta", "b")
joint <- solve(sd$jointPrecision)[keep, keep]
for (i in seq_len(nrow(joint)))
  for (j in seq_len(i)) add("laplace", "joint", paste0(i, ",", j), joint[i, j])
herds <- levels(cb$herd)
for (k in seq_along(herds)) add("laplace", "herd", paste0(4 + k), as.numeric(herds[k]))

counts <- read.csv(file.path(data_dir, "counts.csv"))
counts$s <- factor(counts$s)
fit <- glmmTMB(y ~ x + (x | s), family = poisson, data = counts)
sd <- sdreport(fit$obj, getJointPrecision = TRUE)
keep <- rownames(sd$jointPrecision) %in% c("beta", "b")
joint <- solve(sd$jointPrecision)[keep, keep]
for (i in seq_len(nrow(joint)))
  for (j in seq_len(i)) add("un", "joint", paste0(i, ",", j), joint[i, j])
subjects <- levels(counts$s)
for (k in seq_along(subjects)) add("un", "subject", paste0(1 + 2 * k), as.numeric(subjects[k]))
write_reference("peltrax_prediction_variance_reference.csv")
