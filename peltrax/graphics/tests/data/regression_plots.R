# Reference values of the regression plots over regression_plots.csv.
# Per observation, for lm(y ~ x) unweighted and weighted by w, and for
# lm(y ~ x + z): the predicted value, residual, hatvalues, rstudent,
# cooks.distance and the 95% confidence limits of the mean and prediction
# limits from predict(); per fit the overall F test from summary(lm).
# The fit grid: predict() with both intervals at 200 points from
# min(x) to max(x) (c - h + i 2h/199, the last at c + h).
d <- read.csv("regression_plots.csv")
obs <- NULL
fits <- NULL
models <- list(list(id = 1, f = y ~ x, w = NULL), list(id = 2, f = y ~ x, w = d$w),
               list(id = 3, f = y ~ x + z, w = NULL))
for (m in models) {
  fit <- if (is.null(m$w)) lm(m$f, data = d) else lm(m$f, data = d, weights = m$w)
  cm <- predict(fit, interval = "confidence")
  pm <- if (is.null(m$w)) suppressWarnings(predict(fit, interval = "prediction"))
        else suppressWarnings(predict(fit, interval = "prediction", weights = m$w))
  obs <- rbind(obs, data.frame(model = m$id, obs = seq_len(nrow(d)), predicted = fitted(fit),
    residual = residuals(fit), leverage = hatvalues(fit), rstudent = rstudent(fit),
    cooksd = cooks.distance(fit), lclm = cm[, 2], uclm = cm[, 3], lcl = pm[, 2], ucl = pm[, 3]))
  fs <- summary(fit)$fstatistic
  fits <- rbind(fits, data.frame(model = m$id, f = fs[1], p = pf(fs[1], fs[2], fs[3], lower.tail = FALSE),
                                 rsquare = summary(fit)$r.squared))
}
write.csv(format(obs, digits = 17), "regression_plots_obs.csv", row.names = FALSE, quote = FALSE)
write.csv(format(fits, digits = 17), "regression_plots_fit.csv", row.names = FALSE, quote = FALSE)
# The grid of the one-regressor fit, unweighted.
fit <- lm(y ~ x, data = d)
c0 <- (min(d$x) + max(d$x)) / 2; h <- (max(d$x) - min(d$x)) / 2; n <- 199
gx <- c0 - h + (0:n) * 2 * h / n; gx[n + 1] <- c0 + h
cm <- predict(fit, data.frame(x = gx), interval = "confidence")
pm <- predict(fit, data.frame(x = gx), interval = "prediction")
grid <- data.frame(x = gx, predicted = cm[, 1], lclm = cm[, 2], uclm = cm[, 3], lcl = pm[, 2], ucl = pm[, 3])
write.csv(format(grid, digits = 17), "regression_plots_grid.csv", row.names = FALSE, quote = FALSE)
