# Reference values for the engine's linear-model tests: the sleep-deprivation
# study of lme4, Reaction ~ Days + (Days | Subject), REML and ML fits.
# Writes sleep_rows.csv (the data) and sleep_reference.csv (criteria and
# variance components at the optimum, and the criteria at a fixed point).
suppressMessages(library(lme4))
d <- lme4::sleepstudy
d$Subject <- as.integer(as.character(d$Subject))
write.csv(d[, c("Subject", "Days", "Reaction")], "sleep_rows.csv", row.names = FALSE)
out <- data.frame(key = character(), value = numeric())
add <- function(k, v) out[nrow(out) + 1, ] <<- list(k, v)
for (reml in c(TRUE, FALSE)) {
  tag <- if (reml) "reml" else "ml"
  m <- lmer(Reaction ~ Days + (Days | Subject), data = lme4::sleepstudy, REML = reml)
  vc <- as.data.frame(VarCorr(m))
  G <- VarCorr(m)$Subject
  add(paste0(tag, "_crit"), if (reml) REMLcrit(m) else deviance(m))
  add(paste0(tag, "_g11"), G[1, 1]); add(paste0(tag, "_g21"), G[2, 1]); add(paste0(tag, "_g22"), G[2, 2])
  add(paste0(tag, "_sigma2"), sigma(m)^2)
  add(paste0(tag, "_b0"), fixef(m)[1]); add(paste0(tag, "_b1"), fixef(m)[2])
  # The random-effects solutions, subject by subject (intercept, slope).
  re <- as.matrix(ranef(m)$Subject)
  for (i in seq_len(nrow(re))) {
    add(sprintf("%s_u%02d_0", tag, i - 1), re[i, 1]); add(sprintf("%s_u%02d_1", tag, i - 1), re[i, 2])
  }
  # The criterion at a fixed relative-factor point theta = (1, 0.1, 0.3).
  f <- lmer(Reaction ~ Days + (Days | Subject), data = lme4::sleepstudy, REML = reml, devFunOnly = TRUE)
  add(paste0(tag, "_fixed_theta_crit"), f(c(1, 0.1, 0.3)))
}
write.csv(out, "sleep_reference.csv", row.names = FALSE)
