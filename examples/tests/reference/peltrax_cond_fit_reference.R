# Fit statistics of the conditional distribution given the random effects
# for the herd model of examples/data/cbpp.csv, by the Laplace approximation
# and by adaptive quadrature with 5 points: -2 log L of the responses at the
# conditional modes and the Pearson statistic sum (y - n mu)^2 / (n mu (1 - mu)).
# Run: Rscript peltrax_cond_fit_reference.R > peltrax_cond_fit_reference.csv
suppressMessages(library(lme4))
d <- read.csv(file.path("..", "..", "data", "cbpp.csv"))
d$herd <- factor(d$herd)
d$period <- factor(d$period)
out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
for (q in c(1, 5)) {
  f <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = d, nAGQ = q)
  mu <- fitted(f)
  y <- d$incidence
  n <- d$size
  model <- if (q == 1) "laplace" else "quad5"
  out[nrow(out) + 1, ] <- list(model, "cond_neg2loglik", "", -2 * sum(dbinom(y, n, mu, log = TRUE)))
  out[nrow(out) + 1, ] <- list(model, "pearson", "", sum((y - n * mu)^2 / (n * mu * (1 - mu))))
  out[nrow(out) + 1, ] <- list(model, "herd_variance", "", as.numeric(VarCorr(f)$herd))
}
write.csv(out, stdout(), row.names = FALSE)
