# Reference values for the weighted step of examples/peltrax_results.ovr:
# Poisson counts of examples/data/freqweights.csv with a weight w and a
# frequency f (count ~ trt + x, log link), by glm with prior weights w * f.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_results_weights_reference.R
# Writes peltrax_results_weights_reference.csv (model, quantity, name,
# value). CI never runs R.
#
# Observation i contributes -w_i f_i (y_i - mu_i) x_i to the gradient of the
# negative log likelihood at the estimates, over the non-singular columns
# (Intercept, trt a, x; trt b is the last level). Names "obsI:Gradient<k>".
# The design rows are model.matrix's with a column for every level of trt.
d <- read.csv("../../data/freqweights.csv")
d$trt <- factor(d$trt, levels = c("b", "a"))
fit <- glm(count ~ trt + x, family = poisson, data = d, weights = w * f,
           control = glm.control(epsilon = 1e-14, maxit = 100))
X <- model.matrix(fit)
mu <- fitted(fit)
G <- -(d$w * d$f * (d$count - mu)) * X
out <- data.frame(model = character(), quantity = character(), name = character(), value = character())
for (i in seq_len(nrow(d))) for (k in 1:3)
  out[nrow(out) + 1, ] <- list("weighted", "gradient", paste0("obs", i, ":Gradient", k), format(G[i, k], digits = 17))
for (k in 1:3) out[nrow(out) + 1, ] <- list("weighted", "estimate", colnames(X)[k], format(coef(fit)[k], digits = 17))
write.csv(out, "peltrax_results_weights_reference.csv", row.names = FALSE)
