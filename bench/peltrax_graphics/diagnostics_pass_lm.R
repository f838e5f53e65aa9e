# Times R's lm with influence.measures on the data set of the diagnostics
# data-pass benchmark (10^6 observations, an intercept and 9 regressors),
# built from the same formula. Run by hand: Rscript diagnostics_pass_lm.R
# On the 8-core build machine at load average 28-30 it printed:
#   lm: 19.74 s elapsed; influence.measures: 89.64 s elapsed; total 109.38 s
#   observation 1: hat 2.465089e-05, rstudent 1.0091599, cooks 2.510517e-06
# (the benchmark checks its first "PhantomObs" row against these three).
n <- 1e6
primes <- c(3, 7, 11, 13, 17, 19, 23, 29, 31)
i <- seq_len(n)
x <- sapply(primes, function(p) ((i * p) %% 1009) / 1009)
colnames(x) <- paste0("x", seq_along(primes))
y <- 1 + as.vector(x %*% (seq_along(primes) / 10)) + ((i * 7919) %% 10007) / 10007 - 0.5
d <- data.frame(y = y, x)

t_fit <- system.time(fit <- lm(y ~ ., data = d))
t_inf <- system.time(im <- influence.measures(fit))
cat(sprintf("lm: %.2f s elapsed; influence.measures: %.2f s elapsed; total %.2f s\n",
            t_fit[["elapsed"]], t_inf[["elapsed"]], t_fit[["elapsed"]] + t_inf[["elapsed"]]))
# A few values to set beside the pass's "PhantomObs" columns.
print(head(cbind(hat = hatvalues(fit), rstudent = rstudent(fit), cooks = cooks.distance(fit)), 3))
