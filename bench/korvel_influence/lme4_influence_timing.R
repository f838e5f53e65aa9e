# Side-by-side figures for bench_korvel_influence: 200 lme4 refits, each
# without one subject (the data of BM_SubjectRefits), and
# influence.measures() of lm() on the data of BM_LinearObs.
suppressMessages(library(lme4))
subjects <- function(ns, per) {
  i <- rep(seq_len(ns), each = per); j <- rep(seq_len(per), ns)
  x <- (j - 1) + 0.1 * sin(1.7 * i * j)
  data.frame(s = factor(i), x = x,
             y = 10 + 0.5 * x + 2 * sin(1.3 * i) + sin(3.7 * i + 7.9 * j))
}
d <- subjects(200, 25)
fit <- lmer(y ~ x + (1 | s), d, REML = TRUE)
t <- system.time(for (l in levels(d$s)) update(fit, data = d[d$s != l, ]))
cat(sprintf("lme4: 200 refits without one subject: %.2f s\n", t[["elapsed"]]))

n <- 200000; k <- 20
i <- seq_len(n)
X <- sapply(seq_len(k), function(c) sin(0.37 * i * c + c))
y <- drop(X %*% (1 / seq_len(k))) + sin(5.3 * i)
lin <- data.frame(X, y = y)
t <- system.time(im <- influence.measures(lm(y ~ ., lin)))
cat(sprintf("lm: influence.measures, n = %d, p = %d: %.2f s\n", n, k + 1, t[["elapsed"]]))
