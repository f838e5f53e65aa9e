# Poisson and logistic regressions on small fixed data: coefficients, standard
# errors and -2 log likelihood, the oracle of the fit without random effects.
x <- c(0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4)
y <- c(1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 12)
b <- c(0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1)
ctl <- glm.control(epsilon = 1e-14, maxit = 100)  # fully converged weights
fp <- glm(y ~ x, family = poisson, control = ctl)
fb <- glm(b ~ x, family = binomial, control = ctl)
out <- data.frame(model = c("poisson", "binary"),
                  b0 = c(coef(fp)[1], coef(fb)[1]), b1 = c(coef(fp)[2], coef(fb)[2]),
                  se0 = c(sqrt(diag(vcov(fp)))[1], sqrt(diag(vcov(fb)))[1]),
                  se1 = c(sqrt(diag(vcov(fp)))[2], sqrt(diag(vcov(fb)))[2]),
                  m2ll = c(-2 * as.numeric(logLik(fp)), -2 * as.numeric(logLik(fb))))
write.csv(format(out, digits = 15), "glm_small.csv", row.names = FALSE, quote = FALSE)
