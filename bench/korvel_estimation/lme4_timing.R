# Side-by-side timing of lme4 on the benchmark's data (the same deterministic
# formula as bench_korvel_fit.cpp): Rscript lme4_timing.R [subjects]
suppressMessages(library(lme4))
args <- commandArgs(TRUE)
S <- if (length(args)) as.integer(args[1]) else 2000L
i <- rep(seq_len(S), each = 10); j <- rep(0:9, S)
u0 <- 25 * sin(1.3 * seq_len(S)); u1 <- 6 * cos(2.1 * seq_len(S))
y <- 250 + 10 * j + u0[i] + u1[i] * j + 25 * sin(3.7 * i + 7.9 * (j + 1))
d <- data.frame(y = y, t = j, s = factor(i))
invisible(lmer(y ~ t + (t | s), d[d$s %in% levels(d$s)[1:10], ], REML = TRUE))  # warm-up
t0 <- proc.time()
m <- lmer(y ~ t + (t | s), d, REML = TRUE)
el <- (proc.time() - t0)[["elapsed"]]
cat(sprintf("subjects %d  REMLcrit %.10f  seconds %.3f\n", S, REMLcrit(m), el))
