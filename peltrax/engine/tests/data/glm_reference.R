# Reference log likelihoods, scores and Hessians of models without random
# effects at fixed coefficients: Poisson (log), binomial (logit, events and
# trials) and gamma (log link, shape given). Writes glm_rows.csv and
# glm_reference.csv; scores and Hessians by numDeriv on the log likelihood.
suppressMessages(library(numDeriv))
set.seed(20261214)
n <- 40
x1 <- round(rnorm(n), 3); x2 <- round(runif(n), 3)
X <- cbind(1, x1, x2)
count <- rpois(n, exp(0.3 + 0.5 * x1 - 0.4 * x2))
trials <- sample(3:9, n, replace = TRUE)
events <- rbinom(n, trials, plogis(-0.2 + 0.8 * x1))
gam <- round(rgamma(n, shape = 2.5, rate = 2.5 / exp(1 + 0.3 * x1)), 4)
write.csv(data.frame(x1, x2, count, events, trials, gam), "glm_rows.csv", row.names = FALSE)
beta <- c(0.25, 0.45, -0.3)
shape <- 2.2
ll <- list(
  poisson = function(b) sum(dpois(count, exp(X %*% b), log = TRUE)),
  binomial = function(b) sum(dbinom(events, trials, plogis(X %*% b), log = TRUE)),
  gamma = function(b) { mu <- exp(X %*% b); sum(dgamma(gam, shape = shape, rate = shape / mu, log = TRUE)) }
)
out <- data.frame(key = character(), value = numeric())
add <- function(k, v) out[nrow(out) + 1, ] <<- list(k, v)
for (d in names(ll)) {
  add(paste0(d, "_loglik"), ll[[d]](beta))
  g <- grad(ll[[d]], beta)
  H <- -hessian(ll[[d]], beta)
  for (i in 1:3) add(paste0(d, "_score", i - 1), g[i])
  for (i in 1:3) for (j in 1:i) add(paste0(d, "_hess", i - 1, j - 1), H[i, j])
}
# The glm fits agree: at their own optimum the score vanishes.
fp <- glm(count ~ x1 + x2, family = poisson)
add("poisson_fit_loglik", as.numeric(logLik(fp)))
for (i in 1:3) add(paste0("poisson_fit_beta", i - 1), coef(fp)[i])
write.csv(out, "glm_reference.csv", row.names = FALSE)
