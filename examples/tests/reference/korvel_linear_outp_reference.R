# Reference values of the predicted values and residuals of the linear models
# of examples/tests/programs/linear.ovr (steps with OUTP= and OUTPM=), from
# R's lm on examples/data/linear.csv. Run on a development machine:
#   Rscript examples/tests/reference/korvel_linear_outp_reference.R examples/data examples/tests/reference
# Writes model, row (1-based data order), pred, se, lower, upper, resid,
# student (rstandard), pearson (sqrt(w) r / sigma), scaled (the same: the
# Cholesky root of a diagonal V) and scaled_dep (sqrt(w) y / sigma).
# CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "linear.csv"))
d$grp <- relevel(factor(d$grp), ref = "d")
rows <- list()
add <- function(model, fit, w) {
  p <- predict(fit, se.fit = TRUE, interval = "confidence", level = 0.95)
  sigma <- summary(fit)$sigma
  r <- residuals(fit)
  rows[[length(rows) + 1]] <<- data.frame(
    model = model, row = seq_len(nrow(d)), pred = p$fit[, "fit"], se = p$se.fit,
    lower = p$fit[, "lwr"], upper = p$fit[, "upr"], resid = r, student = rstandard(fit),
    pearson = sqrt(w) * r / sigma, scaled = sqrt(w) * r / sigma, scaled_dep = sqrt(w) * d$y / sigma)
}
add("reml", lm(y ~ grp + x1 + x2, data = d), rep(1, nrow(d)))
add("weighted", lm(y ~ grp + x1 + x2, data = d, weights = w), d$w)
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_linear_outp_reference.csv"), row.names = FALSE)
