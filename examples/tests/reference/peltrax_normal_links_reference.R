# Reference values for a normal response under the log and reciprocal links
# without random effects, computed with R's glm (gaussian family) on
# examples/data/sleepstudy.csv, the reaction times as given and divided by
# 100. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_normal_links_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R. "stderr" is glm's,
# from the expected information; "stderr_observed" is from the observed
# information of the coefficients (the second derivatives of the sum of
# squares, which under a link other than the canonical one hold the residuals
# too), both with the residual variance on n - p degrees of freedom.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
rows <- list()
for (lk in c("log", "inverse")) for (div in c(1, 100)) {
  d$y <- d$Reaction / div
  start <- if (lk == "log") c(log(mean(d$y)), 0) else c(1 / mean(d$y), 0)
  fit <- glm(y ~ Days, family = gaussian(link = lk), data = d, start = start,
             control = glm.control(epsilon = 1e-14, maxit = 200))
  s <- summary(fit)$coefficients
  model <- paste0(lk, "_", div)
  X <- model.matrix(fit)
  eta <- drop(X %*% coef(fit))
  mu <- fitted(fit)
  phi <- sum((d$y - mu)^2) / (nrow(d) - ncol(X))
  # d mu / d eta and d2 mu / d eta2 of the link
  d1 <- if (lk == "log") mu else -mu^2
  d2 <- if (lk == "log") mu else 2 * mu^3
  observed <- sqrt(diag(solve(crossprod(X, X * (d1^2 - (d$y - mu) * d2)) / phi)))
  for (i in seq_len(nrow(s))) {
    rows[[length(rows) + 1]] <- data.frame(model = model, quantity = "estimate", name = rownames(s)[i], value = s[i, 1])
    rows[[length(rows) + 1]] <- data.frame(model = model, quantity = "stderr", name = rownames(s)[i], value = s[i, 2])
    rows[[length(rows) + 1]] <- data.frame(model = model, quantity = "stderr_observed", name = rownames(s)[i],
                                           value = observed[i])
  }
  rows[[length(rows) + 1]] <- data.frame(model = model, quantity = "rss", name = "", value = sum(residuals(fit)^2))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_normal_links_reference.csv"), row.names = FALSE)
