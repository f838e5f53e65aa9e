# Reference values for examples/peltrax_scale_output.ovr steps 1 and 4.
# Step 1: negative
# binomial counts (examples/data/blockcounts.csv, log link) with a random
# intercept per block by the Laplace method, fitted by glmmTMB (nbinom2,
# var = mu + mu^2 / theta, so the scale k = 1 / theta). With mu the
# conditional mean (the block's predicted intercept included):
#   PRED(ILINK)      mu
#   VARIANCE         (mu + k mu^2) / mu^2 = 1 / mu + k   (linear predictor)
#   VARIANCE(ILINK)  mu + k mu^2                         (data scale)
#   PEARSON(ILINK)   (y - mu) / sqrt(mu + k mu^2)
#
# Step 4: beta rates (examples/data/beta_rates.csv, logit link) with a
# random intercept per subject by the Laplace method, fitted by glmmTMB
# (beta_family, var = mu (1 - mu) / (1 + phi)). With mu the conditional mean:
#   PRED(ILINK)      mu
#   VARIANCE         1 / (mu (1 - mu) (1 + phi))          (linear predictor)
#   VARIANCE(ILINK)  mu (1 - mu) / (1 + phi)              (data scale)
#
# Run from the repository root on a development machine (CI never runs R):
#   Rscript examples/tests/reference/peltrax_scale_output_reference.R
suppressMessages(library(glmmTMB))
options(digits = 17)

d <- read.csv("examples/data/blockcounts.csv")
d$block <- factor(d$block)
m <- glmmTMB(y ~ x + (1 | block), family = nbinom2, data = d)
k <- 1 / sigma(m)
mu <- as.vector(predict(m, type = "response"))
cat("k", k, "intercept variance", VarCorr(m)$cond$block[1], "-2 log L", -2 * as.numeric(logLik(m)), "\n")
w <- data.frame(obs = seq_len(nrow(d)), mu = mu, v = 1 / mu + k, vmu = mu + k * mu^2,
                prmu = (d$y - mu) / sqrt(mu + k * mu^2))
out <- do.call(rbind, lapply(c("mu", "v", "vmu", "prmu"), function(q)
  data.frame(model = "laplace", quantity = q, obs = w$obs, value = w[[q]])))
out <- rbind(out, data.frame(model = "laplace", quantity = "scale", obs = "", value = k))
b <- read.csv("examples/data/beta_rates.csv")
b$s <- factor(b$s)
mb <- glmmTMB(y ~ x + (1 | s), family = beta_family(), data = b)
phi <- sigma(mb)
mub <- as.vector(predict(mb, type = "response"))
cat("phi", phi, "intercept variance", VarCorr(mb)$cond$s[1], "-2 log L", -2 * as.numeric(logLik(mb)), "\n")
wb <- data.frame(obs = seq_len(nrow(b)), mu = mub, v = 1 / (mub * (1 - mub) * (1 + phi)),
                 vmu = mub * (1 - mub) / (1 + phi))
out <- rbind(out, do.call(rbind, lapply(c("mu", "v", "vmu"), function(q)
  data.frame(model = "beta", quantity = q, obs = wb$obs, value = wb[[q]]))))
write.csv(out, "examples/tests/reference/peltrax_scale_output_reference.csv", row.names = FALSE, quote = FALSE)
