# Reference values for the residual panels of the PELTRAX generalized linear
# model example: per observation of examples/data/glmcounts.csv, the linear
# predictor and the mean, the working and response residuals, the Pearson
# residuals and the studentized Pearson residuals of R's glm (Poisson with a
# log link, binary with a logit link). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_residuals_reference.R examples/data examples/tests/reference
# Writes model, obs, eta, mu, working, response, pearson, student. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- relevel(factor(d$grp), ref = "c")
one <- function(model, fit) {
  data.frame(model = model, obs = seq_len(nrow(d)),
             eta = predict(fit, type = "link"), mu = predict(fit, type = "response"),
             working = residuals(fit, type = "working"), response = residuals(fit, type = "response"),
             pearson = residuals(fit, type = "pearson"), student = rstandard(fit, type = "pearson"))
}
poisson_fit <- glm(count ~ grp + x, family = poisson(link = "log"), data = d,
                   control = glm.control(epsilon = 1e-14, maxit = 100))
binary_fit <- glm(event ~ grp + x, family = binomial(link = "logit"), data = d,
                  control = glm.control(epsilon = 1e-14, maxit = 100))
out <- rbind(one("poisson", poisson_fit), one("binary", binary_fit))
write.csv(out, file.path(out_dir, "peltrax_residuals_reference.csv"), row.names = FALSE)
