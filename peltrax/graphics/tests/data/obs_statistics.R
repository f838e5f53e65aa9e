# Reference values of the per-observation regression statistics: lm fits of
# y on x1 and x2, unweighted and weighted, over the rows of obs_data.csv.
d <- read.csv("obs_data.csv")
out <- NULL
for (weighted in c(FALSE, TRUE)) {
  fit <- if (weighted) lm(y ~ x1 + x2, data = d, weights = w) else lm(y ~ x1 + x2, data = d)
  w <- if (weighted) d$w else rep(1, nrow(d))
  ci <- predict(fit, interval = "confidence", level = 0.95)
  pi <- predict(fit, interval = "prediction", level = 0.95, weights = w)
  p <- length(coef(fit))
  df <- fit$df.residual
  rs <- rstudent(fit)
  out <- rbind(out, data.frame(
    weighted = as.integer(weighted), obs = seq_len(nrow(d)),
    predicted = fitted(fit), leverage = hatvalues(fit),
    stdp = predict(fit, se.fit = TRUE)$se.fit,
    lclm = ci[, "lwr"], uclm = ci[, "upr"], lcl = pi[, "lwr"], ucl = pi[, "upr"],
    student = rstandard(fit), rstudent = rs, cooks_d = cooks.distance(fit),
    dffits = dffits(fit), covratio = covratio(fit),
    rstudent_p = 2 * pt(-abs(rs), df - 1),
    mse = sum(w * residuals(fit)^2) / df, df = df, p = p))
}
write.csv(out, "obs_statistics_ref.csv", row.names = FALSE)
