# Reference values of examples/tests/test_peltrax_fit_option_words.cpp: the
# Laplace fit of a Poisson model on cbpp whose herd 1 has 400 cases in each
# period, so that the random-effects mode search from 0 overshoots.
# Run from the checkout: Rscript examples/tests/reference/peltrax_mode_search_reference.R
suppressMessages(library(lme4))
d <- read.csv("examples/data/cbpp.csv")
d$y <- ifelse(d$herd == 1, 400, d$incidence)
d$period <- factor(d$period, levels = c(4, 1, 2, 3))
d$herd <- factor(d$herd)
m <- glmer(y ~ period + (1 | herd), data = d, family = poisson, nAGQ = 1,
           control = glmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5)))
b <- fixef(m)
out <- data.frame(model = "cbpp_herd1_400",
                  quantity = c("b", "b", "b", "b", "covparm", "m2ll"),
                  name = c("Intercept", "1", "2", "3", "herd", ""),
                  value = sprintf("%.12g", c(b, VarCorr(m)$herd[1], -2 * as.numeric(logLik(m)))))
write.csv(out, "examples/tests/reference/peltrax_mode_search_reference.csv", row.names = FALSE)
