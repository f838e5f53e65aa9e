# Reference values for the PELTRAX example of responses with a scale
# parameter (examples/peltrax_dist.ovr): each model's log likelihood written
# out with R's densities and maximised directly by optim (BFGS, run twice),
# standard errors from the inverse numDeriv Hessian of -log L; the negative
# binomial fit is checked against MASS::glm.nb (k = 1/theta). Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_dist_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Parametrisations: negative binomial var = mu + k mu^2 (Scale k); gamma
# shape 1/Scale; inverse Gaussian var = Scale mu^3 with the link 1/mu^2; t
# with 3 degrees of freedom, y = mu + sqrt(Scale) T; beta with mean mu and
# precision Scale. The last period (4) is the zero level. "m2ll" is -2 log L
# with all constants.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages({library(MASS); library(numDeriv)})
d <- read.csv(file.path(data_dir, "cbpp.csv")); d$period <- factor(d$period, levels=c("4","1","2","3"))
ppath <- file.path(data_dir, "cbpp_proportions.csv")
if (!file.exists(ppath)) {
  # The proportion of new cases, smoothed away from 0 and 1: (incidence + 0.5) / (size + 1).
  raw <- read.csv(file.path(data_dir, "cbpp.csv"))
  writeLines(c('"herd","period","size","prop"',
               sprintf('"%s","%s",%d,%.6f', raw$herd, raw$period, raw$size, (raw$incidence + 0.5) / (raw$size + 1))), ppath)
}
p <- read.csv(ppath); p$period <- factor(p$period, levels=c("4","1","2","3"))
X <- model.matrix(~ period, d)
fitml <- function(nll, start, parscale = rep(1, length(start))) {
  o <- optim(start, nll, method="BFGS", control=list(reltol=1e-15, maxit=5000, parscale=parscale))
  o <- optim(o$par, nll, method="BFGS", control=list(reltol=1e-15, maxit=5000, parscale=parscale))
  list(par=o$par, m2ll=2*o$value, se=sqrt(diag(solve(hessian(nll, o$par)))))
}
cases <- list(
 gamma = function(q) { mu <- exp(X %*% q[1:4]); k <- q[5]; if (k <= 0) return(Inf); -sum(dgamma(d$size, shape=1/k, scale=mu*k, log=TRUE)) },
 invgauss = function(q) { e <- X %*% q[1:4]; if (any(e <= 0) || q[5] <= 0) return(Inf); mu <- 1/sqrt(e); phi <- q[5]; y <- d$size
   -sum(-0.5*log(2*pi*phi*y^3) - (y-mu)^2/(2*phi*mu^2*y)) },
 geometric = function(q) { mu <- exp(X %*% q[1:4]); -sum(dnbinom(d$incidence, size=1, mu=mu, log=TRUE)) },
 exponential = function(q) { mu <- exp(X %*% q[1:4]); -sum(dexp(d$size, rate=1/mu, log=TRUE)) },
 negbin = function(q) { mu <- exp(X %*% q[1:4]); if (q[5] <= 0) return(Inf); -sum(dnbinom(d$incidence, size=1/q[5], mu=mu, log=TRUE)) },
 t = function(q) { mu <- X %*% q[1:4]; if (q[5] <= 0) return(Inf); s <- sqrt(q[5]); -sum(dt((d$incidence-mu)/s, df=3, log=TRUE) - log(s)) },
 beta = function(q) { mu <- plogis(X %*% q[1:4]); phi <- q[5]; if (phi <= 0) return(Inf); -sum(dbeta(p$prop, mu*phi, (1-mu)*phi, log=TRUE)) })
starts <- list(gamma=c(2.5,0,0,0,0.3), invgauss=c(0.007,0,0,0,0.03), geometric=c(0,0,0,0), exponential=c(2.5,0,0,0),
  negbin=c(0,0,0,0,0.6), t=c(0.4,0,0,0,1), beta=c(-2,0,0,0,10))
names4 <- c("Intercept","period1","period2","period3")
out <- NULL
for (m in names(cases)) {
  # The inverse Gaussian parameters are small: optim steps them on their own scale.
  ps <- if (m == "invgauss") c(0.007, 0.003, 0.003, 0.003, 0.03) else rep(1, length(starts[[m]]))
  f <- fitml(cases[[m]], starts[[m]], ps)
  nm <- c(names4, if (length(f$par) == 5) "Scale")
  out <- rbind(out, data.frame(model=m, quantity="m2ll", name="", value=f$m2ll),
    data.frame(model=m, quantity="estimate", name=nm, value=f$par),
    data.frame(model=m, quantity="stderr", name=nm, value=f$se))
}
nb <- glm.nb(incidence ~ period, data=d, control=glm.control(epsilon=1e-14, maxit=100))
# The inverse Gaussian fit against its closed form: with one mean per period
# the estimated means are the period means, and the scale is the mean of
# (y - mu)^2 / (mu^2 y).
mu_ig <- ave(d$size, d$period)
cat("invgauss check: scale", mean((d$size - mu_ig)^2 / (mu_ig^2 * d$size)), "\n")
cat("glm.nb check: m2ll", -2*as.numeric(logLik(nb)), "k", 1/nb$theta, "\n")
write.csv(out, file.path(out_dir, "peltrax_dist_reference.csv"), row.names = FALSE)
