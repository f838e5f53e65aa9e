# Reference values of the fit summary beside the diagnostics panel: lm fits
# of y on x1 and x2 over the rows of obs_data.csv, unweighted and weighted.
# R-square, adjusted R-square and the root MSE from summary(lm), the AIC and
# SBC from extractAIC (k = 2 and k = log(n)); Cp, JP, PC, SP, GMSEP and
# Sawa's BIC by their closed forms.
d <- read.csv("obs_data.csv")
out <- NULL
for (weighted in c(FALSE, TRUE)) {
  fit <- if (weighted) lm(y ~ x1 + x2, data = d, weights = w) else lm(y ~ x1 + x2, data = d)
  w <- if (weighted) d$w else rep(1, nrow(d))
  s <- summary(fit)
  n <- nrow(d); p <- length(coef(fit)); e <- fit$df.residual
  sse <- sum(w * residuals(fit)^2); ybar <- sum(w * d$y) / sum(w); sst <- sum(w * (d$y - ybar)^2)
  mse <- sse / e; q <- n * mse / sse
  out <- rbind(out, data.frame(
    weighted = as.integer(weighted), n = n, p = p, edf = e, sse = sse, sst = sst,
    mse = mse, rsquare = s$r.squared, adjrsq = s$adj.r.squared, rmse = s$sigma,
    cp = p, jp = mse * (n + p) / n, pc = (n + p) * (1 - s$r.squared) / (n - p),
    sp = mse / (n - p - 1), gmsep = (n + 1) * (n - 2) * mse / (n - p - 1) / n,
    aic = extractAIC(fit)[2], sbc = extractAIC(fit, k = log(n))[2],
    bic = n * log(sse / n) + 2 * (p + 2) * q - 2 * q^2))
}
write.csv(format(out, digits = 17), "diagnostics_summary_ref.csv", row.names = FALSE, quote = FALSE)
