# Reference values for the fits without random effects of a distribution
# taken from the data (examples/peltrax_byobs_fixed.ovr), by maximum
# likelihood. Each distribution has fixed effects of its own, so the joint
# fit is the separate fits side by side: lm for the normal rows (variance at
# its maximum-likelihood value RSS/n), glm for the Poisson rows, glm with the
# log link for the gamma rows (its dispersion at the maximum of the gamma
# likelihood, found here by optimize). The joint -2 log L is written out
# with every constant, and the standard errors come from twice the inverse of
# its Hessian by numDeriv (the scale parameters included), at the joint
# optimum polished by Newton steps. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_byobs_fixed_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
suppressPackageStartupMessages(library(numDeriv))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)

rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)

# The gamma log density with mean mu and dispersion phi (shape 1/phi).
dgam <- function(y, mu, phi) dgamma(y, shape = 1 / phi, scale = mu * phi, log = TRUE)

fit <- function(model, d, X, names, m2ll, start) {
  est <- start
  for (it in 1:6) est <- est - solve(numDeriv::hessian(m2ll, est), numDeriv::grad(m2ll, est))
  stopifnot(max(abs(numDeriv::grad(m2ll, est))) < 1e-6)
  V <- 2 * solve(numDeriv::hessian(m2ll, est))
  for (j in seq_along(est)) {
    add(model, "estimate", names[j], est[j])
    add(model, "stderr", names[j], sqrt(V[j, j]))
  }
  add(model, "m2ll", "", m2ll(est))
}

# A normal and a Poisson response (examples/data/joint.csv).
d <- read.csv(file.path(data_dir, "joint.csv"))
X <- cbind(d$inorm, d$ipois, d$xn, d$xp)
nrm <- d$code == 1
m2ll_np <- function(p) {
  eta <- as.vector(X %*% p[1:4]); phi <- p[5]
  if (phi <= 0) return(Inf)
  -2 * (sum(dnorm(d$y[nrm], eta[nrm], sqrt(phi), log = TRUE)) + sum(dpois(d$y[!nrm], exp(eta[!nrm]), log = TRUE)))
}
ln <- lm(y ~ x, data = d[nrm, ])
gp <- glm(y ~ x, family = poisson, data = d[!nrm, ])
start <- c(coef(ln)[1], coef(gp)[1], coef(ln)[2], coef(gp)[2], mean(residuals(ln)^2))
fit("normal_poisson", d, X, c("inorm", "ipois", "xn", "xp", "Scale(Normal)"), m2ll_np, unname(start))
# The separate fits' own -2 log L add up to the joint one.
add("normal_poisson", "m2ll_separate", "",
    -2 * (sum(dnorm(d$y[nrm], fitted(ln), sqrt(mean(residuals(ln)^2)), log = TRUE)) + as.numeric(logLik(gp))))

# A normal, a gamma and a Poisson response (examples/data/joint_scales.csv):
# two distributions with a scale of their own.
s <- read.csv(file.path(data_dir, "joint_scales.csv"))
Xs <- cbind(s$inn, s$ig, s$ip, s$xn, s$xg, s$xp)
kn <- s$kind == "Normal"; kg <- s$kind == "Gamma"; kp <- s$kind == "Poisson"
m2ll_ngp <- function(p) {
  eta <- as.vector(Xs %*% p[1:6]); phi_n <- p[7]; phi_g <- p[8]
  if (phi_n <= 0 || phi_g <= 0) return(Inf)
  -2 * (sum(dnorm(s$y[kn], eta[kn], sqrt(phi_n), log = TRUE)) + sum(dgam(s$y[kg], exp(eta[kg]), phi_g)) +
        sum(dpois(s$y[kp], exp(eta[kp]), log = TRUE)))
}
ln <- lm(y ~ x, data = s[kn, ])
gg <- glm(y ~ x, family = Gamma(link = "log"), data = s[kg, ])
gp <- glm(y ~ x, family = poisson, data = s[kp, ])
phi_g <- optimize(function(f) -sum(dgam(s$y[kg], fitted(gg), f)), c(1e-4, 10), tol = 1e-12)$minimum
start <- c(coef(ln)[1], coef(gg)[1], coef(gp)[1], coef(ln)[2], coef(gg)[2], coef(gp)[2], mean(residuals(ln)^2), phi_g)
fit("normal_gamma_poisson", s, Xs, c("inn", "ig", "ip", "xn", "xg", "xp", "Scale(Normal)", "Scale(Gamma)"),
    m2ll_ngp, unname(start))
add("normal_gamma_poisson", "m2ll_separate", "",
    -2 * (sum(dnorm(s$y[kn], fitted(ln), sqrt(mean(residuals(ln)^2)), log = TRUE)) +
          sum(dgam(s$y[kg], fitted(gg), phi_g)) + as.numeric(logLik(gp))))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_byobs_fixed_reference.csv"), row.names = FALSE,
          quote = FALSE)
