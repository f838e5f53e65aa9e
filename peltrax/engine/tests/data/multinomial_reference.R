# Reference values of multinomial models without random effects: a
# cumulative-logit fit (MASS::polr) and a generalized-logit fit
# (nnet::multinom) of a three-category response. Writes multinomial_rows.csv
# and multinomial_reference.csv: the coefficients, the log likelihood at the
# fit, and the gradient and Hessian of the log likelihood at a fixed point by
# numDeriv on the likelihood written out.
suppressMessages({library(MASS); library(nnet); library(numDeriv)})
set.seed(1214)
n <- 60
x <- round(rnorm(n), 3)
eta <- 0.9 * x
u <- runif(n)
y <- ifelse(u < plogis(-0.5 - eta), 0, ifelse(u < plogis(0.7 - eta), 1, 2))
write.csv(data.frame(x, y), "multinomial_rows.csv", row.names = FALSE)
out <- data.frame(key = character(), value = numeric())
add <- function(k, v) out[nrow(out) + 1, ] <<- list(k, v)
# Cumulative: P(Y <= j) = plogis(a_j + b x) in the engine's sign convention.
fc <- polr(factor(y) ~ x, method = "logistic")
add("cum_a0", fc$zeta[1]); add("cum_a1", fc$zeta[2]); add("cum_b", -coef(fc)[1])
add("cum_loglik", as.numeric(logLik(fc)))
llc <- function(t) {
  F0 <- plogis(t[1] + t[3] * x); F1 <- plogis(t[2] + t[3] * x)
  p <- ifelse(y == 0, F0, ifelse(y == 1, F1 - F0, 1 - F1)); sum(log(p))
}
tc <- c(-0.4, 0.8, 0.6)
add("cum_fixed_loglik", llc(tc))
g <- grad(llc, tc); H <- -hessian(llc, tc)
for (i in 1:3) add(paste0("cum_score", i - 1), g[i])
for (i in 1:3) for (j in 1:i) add(paste0("cum_hess", i - 1, j - 1), H[i, j])
# Generalized logits, reference category 2: eta_j = c_j + d_j x for j = 0, 1.
fg <- multinom(factor(y, levels = c(2, 0, 1)) ~ x, trace = FALSE)
cf <- coef(fg)
add("glogit_c0", cf[1, 1]); add("glogit_d0", cf[1, 2]); add("glogit_c1", cf[2, 1]); add("glogit_d1", cf[2, 2])
add("glogit_loglik", as.numeric(logLik(fg)))
llg <- function(t) {
  g0 <- exp(t[1] + t[2] * x); g1 <- exp(t[3] + t[4] * x); S <- g0 + g1 + 1
  p <- ifelse(y == 0, g0, ifelse(y == 1, g1, 1)) / S; sum(log(p))
}
tg <- c(0.2, -0.5, 0.4, 0.3)
add("glogit_fixed_loglik", llg(tg))
g <- grad(llg, tg); H <- -hessian(llg, tg)
for (i in 1:4) add(paste0("glogit_score", i - 1), g[i])
for (i in 1:4) for (j in 1:i) add(paste0("glogit_hess", i - 1, j - 1), H[i, j])
write.csv(out, "multinomial_reference.csv", row.names = FALSE)
