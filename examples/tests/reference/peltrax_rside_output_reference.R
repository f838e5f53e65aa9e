# Reference values for examples/peltrax_rside_output.ovr: the OUTPUT
# statistics of fits whose residual covariance R has parameters of its own.
#
# Counts (examples/data/blockcounts.csv, Poisson, log link) by restricted
# pseudo-likelihood: the fit is the fixed point of the pseudo-data
# z = eta + (y - mu) / mu with var(z) = R_ii / mu, R a free scale (step 1)
# or s2 times first-order autoregressive correlations within block (step
# 2); nlme::gls fits each linearised model by REML with varFixed weights
# 1 / mu, repeated until eta moves by less than 1e-12. Then, with r the
# diagonal element of R (the scale, or s2) and q = x' Cov(b) x:
#   VARIANCE            r / mu          (linear predictor)
#   VARIANCE(ILINK)     r mu            (data scale)
#   RESID               (y - mu) / mu
#   PEARSON             (y - mu) / mu / sqrt(r / mu)
#   PEARSON(ILINK)      (y - mu) / sqrt(r mu)
#   STUDENT             (y - mu) / mu / sqrt(r / mu - q)
#
# Normal response (examples/data/arms.csv) with a random intercept per
# patient and a residual variance per arm: nlme::lme by REML with
# varIdent(~ 1 | arm). With s2 the intercepts' variance, r_a the arm's
# residual variance and q = x' Cov(b) x:
#   VARIANCE            r_a                       (conditional)
#   VARIANCE(NOBLUP)    s2 + r_a                  (the diagonal of ZGZ' + R)
#   VARIANCE(ILINK)     r_a
#   PEARSON             (y - x'b - u) / sqrt(r_a)
#   PEARSON(NOBLUP)     (y - x'b) / sqrt(s2 + r_a)
#   STUDENT(NOBLUP)     (y - x'b) / sqrt(s2 + r_a - q)
#
# Run from the repository root on a development machine (CI never runs R):
#   Rscript examples/tests/reference/peltrax_rside_output_reference.R
suppressMessages(library(nlme))
options(digits = 17)

counts <- read.csv("examples/data/blockcounts.csv")
counts$block <- factor(counts$block)

pseudo_fit <- function(d, correlation) {
  eta <- log(d$y + 0.5)
  for (it in 1:500) {
    mu <- exp(eta)
    d$z <- eta + (d$y - mu) / mu
    d$iw <- 1 / mu
    f <- gls(z ~ x, data = d, weights = varFixed(~ iw), correlation = correlation,
             method = "REML", control = glsControl(tolerance = 1e-12, msTol = 1e-12,
                                                     maxIter = 500, msMaxIter = 500))
    new <- as.vector(cbind(1, d$x) %*% coef(f))
    if (max(abs(new - eta)) < 1e-12) { eta <- new; break }
    eta <- new
  }
  mu <- exp(eta)
  X <- cbind(1, d$x)
  q <- rowSums((X %*% vcov(f)) * X)
  r <- f$sigma^2
  rho <- if (is.null(correlation)) NA else
    coef(f$modelStruct$corStruct, unconstrained = FALSE)[[1]]
  data.frame(obs = seq_len(nrow(d)), eta = eta, v = r / mu, vmu = r * mu,
             r = (d$y - mu) / mu, pr = (d$y - mu) / mu / sqrt(r / mu),
             prmu = (d$y - mu) / sqrt(r * mu), st = (d$y - mu) / mu / sqrt(r / mu - q),
             scale = r, rho = rho)
}

# One row per (fit, OUTPUT variable, observation number).
long <- function(model, w, cols) {
  do.call(rbind, lapply(cols, function(k)
    data.frame(model = model, quantity = k, obs = w$obs, value = w[[k]])))
}

s1 <- pseudo_fit(counts, NULL)
s2 <- pseudo_fit(counts, corAR1(form = ~ t | block))
cat("step 1 scale", s1$scale[1], "\n")
cat("step 2 variance", s2$scale[1], "rho", s2$rho[1], "\n")

arms <- read.csv("examples/data/arms.csv")
arms$arm <- factor(arms$arm)
m <- lme(y ~ day, random = ~ 1 | id, weights = varIdent(form = ~ 1 | arm), data = arms,
         method = "REML", control = lmeControl(tolerance = 1e-12, msTol = 1e-12,
                                                 maxIter = 500, msMaxIter = 500))
s2b <- as.numeric(VarCorr(m)[1, "Variance"])
ratio <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
ra <- (m$sigma * ratio[as.character(arms$arm)])^2
X <- cbind(1, arms$day)
eta_pa <- as.vector(X %*% fixef(m))
eta <- as.vector(fitted(m, level = 1))
q <- rowSums((X %*% vcov(m)) * X)
cat("arms s2b", s2b, "r", unique(ra), "\n")
s3 <- data.frame(obs = seq_len(nrow(arms)), eta = eta, eta_pa = eta_pa, v = ra, v_pa = s2b + ra,
                 vmu = ra, pr = (arms$y - eta) / sqrt(ra), pr_pa = (arms$y - eta_pa) / sqrt(s2b + ra),
                 st_pa = (arms$y - eta_pa) / sqrt(s2b + ra - q))

out <- rbind(long("scale", s1, c("eta", "v", "vmu", "r", "pr", "prmu", "st")),
             long("ar1", s2, c("eta", "v", "vmu", "r", "pr", "prmu", "st")),
             long("arms", s3, c("eta", "eta_pa", "v", "v_pa", "vmu", "pr", "pr_pa", "st_pa")))
write.csv(out, "examples/tests/reference/peltrax_rside_output_reference.csv", row.names = FALSE, quote = FALSE)
