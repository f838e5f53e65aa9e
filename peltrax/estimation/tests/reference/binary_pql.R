# A binary response with a random intercept fitted by penalised quasi-likelihood
# with a free residual scale: MASS::glmmPQL's iteration (nlme::lme with
# method "ML" on the working response and varFixed weights), continued until
# the linear predictor no longer changes, and glmmPQL itself for comparison.
library(MASS)
library(nlme)
set.seed(20261214)
g <- rep(1:20, each = 8)
x <- round(runif(160), 3)
u <- rnorm(20)
y <- rbinom(160, 1, plogis(-0.5 + 1.2 * x + u[g]))
d <- data.frame(y = y, x = x, g = factor(g))
write.csv(data.frame(y = y, x = sprintf("%.3f", x), g = g), "binary_pql.csv",
          row.names = FALSE, quote = FALSE)

start <- glm(y ~ x, family = binomial, data = d)
eta <- start$linear.predictors
for (it in 1:200) {
  mu <- plogis(eta)
  d$zz <- eta + (y - mu) / (mu * (1 - mu))
  d$invwt <- 1 / (mu * (1 - mu))
  fit <- lme(zz ~ x, random = ~ 1 | g, weights = varFixed(~ invwt), data = d, method = "ML",
             control = lmeControl(tolerance = 1e-12, msTol = 1e-12, niterEM = 100))
  eta.new <- fitted(fit)
  done <- max(abs(eta.new - eta)) < 1e-10
  eta <- eta.new
  if (done) break
}
vc <- c(as.numeric(getVarCov(fit)), fit$sigma^2)
pq <- glmmPQL(y ~ x, random = ~ 1 | g, family = binomial, data = d, verbose = FALSE)
out <- data.frame(fit = c("tight", "glmmPQL"),
                  b0 = c(fixef(fit)[1], fixef(pq)[1]), b1 = c(fixef(fit)[2], fixef(pq)[2]),
                  g = c(vc[1], as.numeric(getVarCov(pq))),
                  phi = c(vc[2], pq$sigma^2))
write.csv(format(out, digits = 15), "binary_pql_fit.csv", row.names = FALSE, quote = FALSE)
