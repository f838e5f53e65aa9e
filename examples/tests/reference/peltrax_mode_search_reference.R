# Reference values of examples/tests/test_peltrax_fit_option_words.cpp: the
# Laplace fit of a Poisson model on cbpp whose herd 1 has 400 cases in each
# period, so that the random-effects mode search from 0 overshoots. The fit
# is glmmTMB's: glmer's Laplace optimum of these data lies 2e-4 of -2 log L
# above the one glmmTMB (and the system) reach, its intercept 5e-4 away.
# Run from the checkout: Rscript examples/tests/reference/peltrax_mode_search_reference.R
suppressMessages(library(glmmTMB))
d <- read.csv("examples/data/cbpp.csv")
d$y <- ifelse(d$herd == 1, 400, d$incidence)
d$period <- factor(d$period, levels = c(4, 1, 2, 3))
d$herd <- factor(d$herd)
m <- glmmTMB(y ~ period + (1 | herd), data = d, family = poisson,
             control = glmmTMBControl(optCtrl = list(rel.tol = 1e-14, x.tol = 1e-12, eval.max = 1e4, iter.max = 1e4)))
b <- fixef(m)$cond
out <- data.frame(model = "cbpp_herd1_400",
                  quantity = c("b", "b", "b", "b", "covparm", "m2ll"),
                  name = c("Intercept", "1", "2", "3", "herd", ""),
                  value = sprintf("%.12g", c(b, VarCorr(m)$cond$herd[1], -2 * as.numeric(logLik(m)))))
write.csv(out, "examples/tests/reference/peltrax_mode_search_reference.csv", row.names = FALSE)
