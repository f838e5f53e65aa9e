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

# Rows the fits do not use (steps 6 and 7: responses missing). The fits are
# those of the used rows; a row left out keeps its prediction and takes the
# diagonal element of R at its own place: the AR(1) variance s2 for the
# counts (eta = x'b, VARIANCE s2 / mu, VARIANCE(ILINK) s2 mu), its arm's
# residual variance r_a for the normal response (VARIANCE r_a,
# VARIANCE(NOBLUP) s2 + r_a, eta with the patient's predicted intercept).
# Their residuals are missing, which the test checks without a reference.
counts_m <- read.csv("examples/data/blockcounts_missing.csv", na.strings = ".")
counts_m$block <- factor(counts_m$block)
used <- !is.na(counts_m$y)
s4u <- pseudo_fit(counts_m[used, ], corAR1(form = ~ t | block))
b4 <- coef(lm(s4u$eta ~ counts_m$x[used]))  # the fixed effects: eta is x'b exactly
eta4 <- as.vector(cbind(1, counts_m$x) %*% b4)
mu4 <- exp(eta4)
r4 <- s4u$scale[1]
s4 <- data.frame(obs = seq_len(nrow(counts_m)), eta = eta4, v = r4 / mu4, vmu = r4 * mu4,
                 r = NA, pr = NA, st = NA)
s4[used, c("r", "pr", "st")] <- s4u[, c("r", "pr", "st")]
cat("step 6 variance", r4, "rho", s4u$rho[1], "\n")

arms_m <- read.csv("examples/data/arms_missing.csv", na.strings = ".")
arms_m$arm <- factor(arms_m$arm)
m5 <- lme(y ~ day, random = ~ 1 | id, weights = varIdent(form = ~ 1 | arm), data = arms_m,
          na.action = na.omit, method = "REML",
          control = lmeControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500, msMaxIter = 500))
s2b5 <- as.numeric(VarCorr(m5)[1, "Variance"])
ratio5 <- coef(m5$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
ra5 <- (m5$sigma * ratio5[as.character(arms_m$arm)])^2
X5 <- cbind(1, arms_m$day)
eta_pa5 <- as.vector(X5 %*% fixef(m5))
eta5 <- eta_pa5 + ranef(m5)[as.character(arms_m$id), 1]
pr5 <- ifelse(is.na(arms_m$y), NA, (arms_m$y - eta5) / sqrt(ra5))
pr_pa5 <- ifelse(is.na(arms_m$y), NA, (arms_m$y - eta_pa5) / sqrt(s2b5 + ra5))
cat("arms (missing) s2b", s2b5, "r", unique(ra5), "\n")
s5 <- data.frame(obs = seq_len(nrow(arms_m)), eta = eta5, eta_pa = eta_pa5, v = ra5,
                 v_pa = s2b5 + ra5, vmu = ra5, pr = pr5, pr_pa = pr_pa5)

out <- rbind(long("scale", s1, c("eta", "v", "vmu", "r", "pr", "prmu", "st")),
             long("ar1", s2, c("eta", "v", "vmu", "r", "pr", "prmu", "st")),
             long("arms", s3, c("eta", "eta_pa", "v", "v_pa", "vmu", "pr", "pr_pa", "st_pa")),
             long("ar1_missing", s4, c("eta", "v", "vmu", "r", "pr", "st")),
             long("arms_missing", s5, c("eta", "eta_pa", "v", "v_pa", "vmu", "pr", "pr_pa")))
out <- out[!is.na(out$value), ]
write.csv(out, "examples/tests/reference/peltrax_rside_output_reference.csv", row.names = FALSE, quote = FALSE)
