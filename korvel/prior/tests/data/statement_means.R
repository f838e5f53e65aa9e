# Posterior means of the one-way layout's LS-means, differences and
# estimates when the group means are fixed effects and the residual variance
# is the only covariance parameter: given sigma^2 the draws of the group
# means are normal around the least-squares means, so their posterior means
# are the LS-means themselves, whatever the prior on sigma^2. The LS-means
# and their differences come from emmeans; the posterior standard deviation
# of a mean, sqrt(E[sigma^2] / 5), bounds the Monte Carlo error (E[sigma^2]
# under the Jeffreys prior: SSW / (N - 8 - 2)).
# Run: Rscript statement_means.R (writes oneway_statements.csv beside it).
suppressMessages(library(emmeans))
options(digits = 17)
d <- read.csv("oneway.csv")
d$g <- factor(d$g)
fit <- lm(y ~ g, data = d)
em <- emmeans(fit, ~ g)
lsm <- summary(em)$emmean
pairs_ <- summary(pairs(em, adjust = "none"))$estimate
ssw <- sum(residuals(fit)^2)
N <- nrow(d)
q <- c(paste0("lsm", seq_along(lsm)), paste0("dif", seq_along(pairs_)),
       "est1", "post_var_sigma2")
v <- c(lsm, pairs_,
       summary(contrast(em, list(c = c(1, -1, 0, 0, 0, 0, 0, 0))))$estimate,
       ssw / (N - 8 - 2))
write.csv(data.frame(quantity = q, value = v), "oneway_statements.csv", row.names = FALSE)
