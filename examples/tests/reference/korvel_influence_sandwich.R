# Deletion diagnostics with refits when the covariance of the fixed effects
# is not the model-based one, each subject deleted and the model fitted again
# by REML (lme4 to convergence):
#   "empirical": the random intercept and slope model of the sleep-deprivation
#                data; the sandwich C (sum_i X_i'V_i^-1 r_i r_i'V_i^-1 X_i) C
#                over the subjects of each fit, at its own estimates;
#   "kr":        a random intercept per child in the orthodontic growth data
#                with fifteen distances missing (the adjustment vanishes for
#                balanced data); the Kenward-Roger adjusted covariance of
#                each fit (pbkrtest).
# The statistics of the fixed effects compare the refit's covariance of that
# kind with the full fit's.
# Writes korvel_influence_sandwich.csv: case, set (subject), statistic, value.
suppressMessages({library(lme4); library(pbkrtest)})
d <- read.csv("../../data/sleepstudy.csv")
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12))
fit <- lmer(Reaction ~ Days + (Days | Subject), data = d, REML = TRUE, control = ctl)
sandwich <- function(f, rows) {
  G <- as.matrix(VarCorr(f)$Subject); s2 <- sigma(f)^2
  X <- cbind(1, d$Days[rows]); y <- d$Reaction[rows]; b <- fixef(f)
  C <- as.matrix(vcov(f))
  M <- matrix(0, 2, 2)
  for (s in unique(d$Subject[rows])) {
    i <- which(d$Subject[rows] == s)
    Z <- X[i, , drop = FALSE]
    Vi <- solve(Z %*% G %*% t(Z) + s2 * diag(length(i)))
    g <- t(X[i, , drop = FALSE]) %*% Vi %*% (y[i] - X[i, , drop = FALSE] %*% b)
    M <- M + g %*% t(g)
  }
  C %*% M %*% C
}
out <- list()
put <- function(case, set, stat, v) out[[length(out) + 1]] <<- data.frame(case = case, set = set, stat = stat, value = v)
compare <- function(case, s, C, CU, dB, b2) {
  put(case, s, "CookD", drop(t(dB) %*% solve(C) %*% dB) / 2)
  put(case, s, "MDFFITS", drop(t(dB) %*% solve(CU) %*% dB) / 2)
  put(case, s, "CovRatio", det(CU) / det(C))
  put(case, s, "CovTrace", abs(sum(diag(solve(C) %*% CU)) - 2))
  put(case, s, "Parm2", b2)
}
all_rows <- seq_len(nrow(d))
C <- sandwich(fit, all_rows)
for (s in levels(d$Subject)) {
  keep <- which(d$Subject != s)
  f <- update(fit, data = d[keep, ])
  compare("empirical", s, C, sandwich(f, keep), fixef(fit) - fixef(f), fixef(f)[2])
}
o <- read.csv("../../data/orthodont_missing.csv", na.strings = c("", "."))
o <- o[!is.na(o$distance), ]
ofit <- lmer(distance ~ age + (1 | Subject), data = o, REML = TRUE, control = ctl)
C <- as.matrix(vcovAdj(ofit))
stopifnot(max(abs(C - as.matrix(vcov(ofit)))) > 1e-6)
for (s in sort(unique(o$Subject))) {
  f <- update(ofit, data = o[o$Subject != s, ])
  compare("kr", s, C, as.matrix(vcovAdj(f)), fixef(ofit) - fixef(f), fixef(f)[2])
}
res <- do.call(rbind, out)
write.csv(res, "korvel_influence_sandwich.csv", row.names = FALSE)
