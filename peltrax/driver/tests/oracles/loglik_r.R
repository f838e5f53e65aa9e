# Reference log densities for the generated log-likelihood texts of the
# PELTRAX driver, with the constant each text leaves out (the text's value
# plus the constant is the full log density). Run: Rscript loglik_r.R
linp <- 0.4
rows <- list()
add <- function(dist, y, trials, mu, phi, logdens, constant) {
  rows[[length(rows) + 1]] <<- data.frame(dist = dist, y = y, trials = trials, linp = linp, phi = phi,
                                          mu = mu, logdens = logdens, constant = constant)
}
ilogit <- function(x) 1 / (1 + exp(-x))
m <- linp;          add("normal", 1.5, 1, m, 2, dnorm(1.5, m, sqrt(2), log = TRUE), -0.5 * log(2 * pi))
m <- exp(linp);     add("poisson", 3, 1, m, 1, dpois(3, m, log = TRUE), -lgamma(4))
m <- ilogit(linp);  add("binomial", 3, 7, m, 1, dbinom(3, 7, m, log = TRUE), lchoose(7, 3))
m <- ilogit(linp);  add("binary", 1, 1, m, 1, dbinom(1, 1, m, log = TRUE), 0)
m <- exp(linp);     add("gamma", 2, 1, m, 0.5, dgamma(2, shape = 1 / 0.5, scale = 0.5 * m, log = TRUE), 0)
m <- exp(linp);     add("negbin", 2, 1, m, 0.5, dnbinom(2, size = 1 / 0.5, mu = m, log = TRUE), -lgamma(3))
m <- exp(linp);     add("geometric", 2, 1, m, 1, dnbinom(2, size = 1, mu = m, log = TRUE), 0)
m <- exp(linp);     add("exponential", 2, 1, m, 1, dexp(2, 1 / m, log = TRUE), 0)
m <- linp;          add("t(5)", 1.5, 1, m, 2, dt((1.5 - m) / sqrt(2), 5, log = TRUE) - 0.5 * log(2), 0)
m <- linp;          add("t", 1.5, 1, m, 2, dt((1.5 - m) / sqrt(2), 3, log = TRUE) - 0.5 * log(2), 0)
m <- ilogit(linp);  add("beta", 0.3, 1, m, 4, dbeta(0.3, m * 4, (1 - m) * 4, log = TRUE), 0)
out <- do.call(rbind, rows)
write.csv(format(out, digits = 17), "loglik_r.csv", row.names = FALSE, quote = FALSE)
