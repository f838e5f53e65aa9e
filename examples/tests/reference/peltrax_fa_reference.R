# The random intercept and slope of the orthodontic growth data by lme4's
# REML fit, for the factor-analytic forms FA0(2) and FA1(1) of its 2 x 2
# covariance (both span every such matrix): the criterion, G and the
# residual variance.
# Run from the checkout: Rscript examples/tests/reference/peltrax_fa_reference.R
library(lme4)
d <- read.csv("examples/data/orthodont.csv")
# Converged tightly: the criterion is flat, and the default tolerance stops
# about 5e-6 above its minimum with G off by 0.2 percent.
m <- lmer(distance ~ age * Sex + (age | Subject), d, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
G <- as.matrix(VarCorr(m)$Subject)
out <- data.frame(model = "lme4", quantity = c("m2ll", "G", "G", "G", "residual"),
                  name = c("", "11", "21", "22", ""),
                  value = c(REMLcrit(m), G[1, 1], G[2, 1], G[2, 2], sigma(m)^2))
write.csv(out, "examples/tests/reference/peltrax_fa_reference.csv", row.names = FALSE)
print(out, digits = 10)
