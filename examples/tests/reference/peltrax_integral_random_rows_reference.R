# Reference values for ESTIMATE and CONTRAST rows with a random-effects part
# after METHOD=LAPLACE and METHOD=QUAD (examples/tests/test_peltrax_integral_random_rows.cpp).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_integral_random_rows_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# cbpp, incidence/size ~ period with a random intercept per herd. The
# linear predictor of herd 1 in period 1 with its standard error: glmmTMB
# (Laplace) predicts it with the joint covariance of the fixed effects, the
# variance and the random effects; lme4's glmer with nAGQ = 7 gives the
# quadrature fit's value (fixed effects plus the herd's conditional mode).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(glmmTMB); library(lme4) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd); d$period <- factor(d$period)
tmb <- glmmTMB(cbind(incidence, size - incidence) ~ period + (1 | herd), d, family = binomial)
new <- data.frame(period = factor("1", levels = levels(d$period)), herd = factor("1", levels = levels(d$herd)))
pr <- predict(tmb, newdata = new, se.fit = TRUE, type = "link")
add("laplace", "estimate", "h1p1", pr$fit)
add("laplace", "stderr", "h1p1", pr$se.fit)
add("laplace", "f", "h1p1", (pr$fit / pr$se.fit)^2)

agq <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), d, family = binomial, nAGQ = 7,
             control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
add("quad7", "estimate", "h1p1", fixef(agq)[1] + ranef(agq)$herd["1", 1])
write_reference("peltrax_integral_random_rows_reference.csv")
