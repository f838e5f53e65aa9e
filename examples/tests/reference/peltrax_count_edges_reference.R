# Reference values for examples/peltrax_count_edges.ovr, computed with R on
# examples/data/glmcounts.csv. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_count_edges_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The counts are less dispersed than Poisson counts: glm.nb's theta runs off
# towards infinity (k = 1 / theta towards 0) and glmmTMB's nbinom2 fit with a
# random intercept per grp ends with the variance and k at 0. Both optima are
# the Poisson fit without the random intercept, whose values are written for
# "negbin" (and "negbin_laplace"); "m2ll" is -2 times the full log likelihood.
# "ref_b" and "ref_first" are the Poisson fits with grp's reference level b and
# a (relevel), "k_nb" and "k_tmb" the k at which glm.nb and glmmTMB stop.
# "ar1": Poisson counts of twelve blocks of 4 to 6 ordered rows
# (examples/data/blockcounts.csv, written from a fixed seed when missing) with
# first-order autoregressive residuals within block, fitted by restricted
# pseudo-likelihood: gls (REML) of the pseudo-data z = eta + (y - mu) / mu
# with variances proportional to 1 / mu, relinearised until eta settles.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages({library(MASS); library(glmmTMB)})
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
tight <- glm.control(epsilon = 1e-14, maxit = 100)
rows <- list()
add <- function(model, fit) {
  s <- summary(fit)$coefficients
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "estimate", name = rownames(s), value = s[, 1])
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "stderr", name = rownames(s), value = s[, 2])
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "m2ll", name = "",
                                          value = -2 * as.numeric(logLik(fit)))
}
pois <- glm(count ~ x, family = poisson, data = d, control = tight)
add("negbin", pois)
nb <- suppressWarnings(glm.nb(count ~ x, data = d))
tmb <- suppressWarnings(glmmTMB(count ~ x + (1 | grp), family = nbinom2, data = d))
rows[[length(rows) + 1]] <- data.frame(model = "negbin", quantity = "k_nb", name = "", value = 1 / nb$theta)
rows[[length(rows) + 1]] <- data.frame(model = "negbin_laplace", quantity = c("estimate", "estimate", "k_tmb", "variance_tmb"),
                                       name = c("(Intercept)", "x", "", ""),
                                       value = c(fixef(tmb)$cond, 1 / sigma(tmb), VarCorr(tmb)$cond$grp[1]))
d$grp <- factor(d$grp)
add("ref_b", glm(count ~ x + relevel(d$grp, ref = "b"), family = poisson, data = d, control = tight))
add("ref_first", glm(count ~ x + relevel(d$grp, ref = "a"), family = poisson, data = d, control = tight))
path <- file.path(data_dir, "blockcounts.csv")
if (!file.exists(path)) {
  set.seed(38)
  b <- NULL
  for (k in 1:12) {
    n <- c(4, 5, 6)[(k %% 3) + 1]
    e <- as.numeric(arima.sim(list(ar = 0.6), n, sd = 0.4))
    x <- round(runif(n, -1, 1), 2)
    b <- rbind(b, data.frame(block = sprintf("b%02d", k), t = 1:n, x = x, y = rpois(n, exp(0.8 + 0.5 * x + e))))
  }
  write.csv(b, path, row.names = FALSE)
}
suppressMessages(library(nlme))
b <- read.csv(path)
eta <- predict(glm(y ~ x, family = poisson, data = b))
for (it in 1:200) {
  mu <- exp(eta)
  b$z <- eta + (b$y - mu) / mu
  b$v <- 1 / mu
  f <- gls(z ~ x, data = b, correlation = corAR1(form = ~ t | block), weights = varFixed(~ v), method = "REML",
           control = glsControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 200, msMaxIter = 200))
  eta_new <- as.numeric(model.matrix(~ x, b) %*% coef(f))
  done <- max(abs(eta_new - eta)) < 1e-11
  eta <- eta_new
  if (done) break
}
rows[[length(rows) + 1]] <- data.frame(model = "ar1", quantity = c("estimate", "estimate", "stderr", "stderr",
                                                                   "covparm", "covparm"),
                                       name = c("(Intercept)", "x", "(Intercept)", "x", "Variance", "AR(1)"),
                                       value = c(coef(f), sqrt(diag(vcov(f))), f$sigma^2,
                                                 coef(f$modelStruct$corStruct, unconstrained = FALSE)))
out <- do.call(rbind, rows)
out$name <- sub("^relevel\\(d\\$grp, ref = \"[ab]\"\\)", "grp", out$name)
write.csv(out, file.path(out_dir, "peltrax_count_edges_reference.csv"), row.names = FALSE)
