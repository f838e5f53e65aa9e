# Side-by-side timing for the independence-chain benchmark: 10,000 calls of
# lme4's REML deviance function on the benchmark's data (the same
# deterministic formula as bench_korvel_prior.cpp).
# Run: Rscript lme4_prior_timing.R
suppressMessages(library(lme4))
S <- 100L; n <- 20L
i <- rep(seq_len(S), each = n); j <- rep(seq_len(n), S)
y <- 10 + 1.5 * sin(1.3 * i) + sin(3.7 * i + 7.9 * j)
d <- data.frame(y = y, s = factor(i))
dev <- lmer(y ~ 1 + (1 | s), d, REML = TRUE, devFunOnly = TRUE)
theta <- seq(0.5, 2, length.out = 10000)
invisible(dev(1))
t0 <- proc.time()
for (th in theta) dev(th)
el <- (proc.time() - t0)[["elapsed"]]
cat(sprintf("10000 deviance calls: %.3f s\n", el))
