# The moment start of a beta precision after the least-squares starting fit:
# the weighted least-squares fit of the working response z = eta + (y - mu) /
# dmu with weights w f dmu^2 / (mu (1 - mu)) at b0 (probit link), its residual
# mean square s2 = Q / (sum f - 3), then at the fitted effects the mean of
# mu (1 - mu) / (dmu s2) - 1 over the frequencies. Row 5 (from 0) is unusable.
i <- 0:59
t <- (i %% 17) / 8 - 1
X <- cbind(1, t, t^2 - 2 * (i %% 3))
y <- ((i * 7) %% 5 + 0.5) / 6
w <- 1 + 0.25 * (i %% 4)
f <- 1 + i %% 3
keep <- i != 5
X <- X[keep, ]; y <- y[keep]; w <- w[keep]; f <- f[keep]
b0 <- c(0.1, -0.2, 0.05)
eta <- drop(X %*% b0)
mu <- pnorm(eta); d <- dnorm(eta)
z <- eta + (y - mu) / d
wt <- w * f * d^2 / (mu * (1 - mu))
fit <- lm.wfit(X, z, wt)
b <- coef(fit)
Q <- sum(wt * fit$residuals^2)
s2 <- Q / (sum(f) - 3)
eta1 <- drop(X %*% b)
mu1 <- pnorm(eta1); d1 <- dnorm(eta1)
T <- sum(mu1 * (1 - mu1) / (d1 * s2) - 1)
out <- data.frame(b0 = b[1], b1 = b[2], b2 = b[3], precision = T / sum(f))
write.csv(format(out, digits = 17), "beta_precision.csv", row.names = FALSE, quote = FALSE)
