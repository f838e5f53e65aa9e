# Reference values of sleepstudy fits whose mean is a non-identity function of
# the linear predictor, with and without a random intercept per subject:
#   normal    Reaction (or Reaction / 100) ~ Days, gaussian(log) and
#             gaussian(inverse): glm without random effects (the estimates,
#             and the restricted criterion at them with the scale
#             RSS / (n - p)); with a random intercept per subject, the
#             Laplace approximation written out and minimised
#   user      the mean written out as exp(eta), exp(-eta), 1 / eta, -1 / eta
#             for a gamma and a Poisson response: glm Gamma / poisson with
#             the log or inverse link, the coefficients' signs turned for the
#             decreasing forms; the gamma -2 log L at the ML shape.
#   Rscript examples/tests/reference/peltrax_linked_means.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ss$Subject <- factor(ss$Subject)
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                          value = format(value, digits = 17))
ctl <- glm.control(epsilon = 1e-14, maxit = 200)
for (link in c("log", "inverse")) {
  for (scale in c("raw", "div100")) {
    ss$y <- if (scale == "raw") ss$Reaction else ss$Reaction / 100
    start <- if (link == "log") c(log(mean(ss$y)), 0) else c(1 / mean(ss$y), 0)
    m <- glm(y ~ Days, family = gaussian(link), data = ss, start = start, control = ctl)
    n <- nrow(ss)
    rss <- sum(residuals(m, type = "response")^2)
    key <- paste("normal", link, scale, "none", sep = "_")
    add(key, "m2ll", "", n * (log(2 * pi * rss / n) + 1))
    add(key, "estimate", "Intercept", coef(m)[1])
    add(key, "estimate", "Days", coef(m)[2])
    # Restricted criterion of the fit without random effects at glm's
    # optimum: the scale RSS / (n - p) and log |X'X|.
    X <- model.matrix(m)
    s2 <- rss / (n - 2)
    add(key, "m2rll", "", (n - 2) * log(2 * pi * s2) + (n - 2) + as.numeric(determinant(crossprod(X))$modulus))
    add(key, "scale", "", s2)
    # The random intercept by the Laplace approximation written out: per
    # subject the mode of h(u) = -log f(y | u) - log phi(u; tau2) and the
    # observed curvature there.
    inv <- family(m)$linkinv
    parts <- split(ss, ss$Subject)
    laplace <- function(par) {
      b <- coef(m) * (1 + par[1:2]); s2 <- exp(par[3]); t2 <- exp(par[4]); tot <- 0
      for (d in parts) {
        eta <- b[1] + b[2] * d$Days
        h <- function(u) -sum(dnorm(d$y, inv(eta + u), sqrt(s2), log = TRUE)) - dnorm(u, 0, sqrt(t2), log = TRUE)
        o <- optimize(h, c(-30, 30) * sqrt(t2), tol = 1e-14 * sqrt(t2))
        e <- 1e-4 * sqrt(t2)
        H <- (h(o$minimum + e) - 2 * h(o$minimum) + h(o$minimum - e)) / e^2
        tot <- tot + 2 * o$objective + log(H) - log(2 * pi)
      }
      tot
    }
    t2 <- var(tapply(family(m)$linkfun(ss$y), ss$Subject, mean))
    f <- nlminb(c(0, 0, log(s2), log(t2)), laplace, control = list(rel.tol = 1e-15, eval.max = 5000, iter.max = 2000))
    f <- optim(f$par, laplace, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
    key <- paste("normal", link, scale, "intercept", sep = "_")
    add(key, "m2ll", "", f$value)
    add(key, "estimate", "Intercept", coef(m)[1] * (1 + f$par[1]))
    add(key, "estimate", "Days", coef(m)[2] * (1 + f$par[2]))
  }
}
y <- ss$Reaction
for (dist in c("gamma", "poisson")) {
  for (link in c("log", "inverse")) {
    fam <- if (dist == "gamma") Gamma(link) else poisson(link)
    start <- if (link == "log") c(log(mean(y)), 0) else c(1 / mean(y), 0)
    m <- suppressWarnings(glm(Reaction ~ Days, family = fam, data = ss, start = start, control = ctl))
    mu <- fitted(m)
    m2ll <- if (dist == "poisson") {
      -2 * sum(y * log(mu) - mu - lgamma(y + 1))
    } else {
      f <- function(la) -sum(dgamma(y, shape = exp(la), scale = mu / exp(la), log = TRUE))
      2 * optimize(f, c(-5, 15), tol = 1e-12)$objective
    }
    for (sign in c(1, -1)) {
      form <- if (link == "log") (if (sign > 0) "exp" else "expneg") else (if (sign > 0) "recip" else "recipneg")
      key <- paste("user", dist, form, sep = "_")
      add(key, "m2ll", "", m2ll)
      add(key, "estimate", "Intercept", sign * coef(m)[1])
      add(key, "estimate", "Days", sign * coef(m)[2])
    }
  }
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_linked_means.csv"), row.names = FALSE, quote = TRUE)
