# Reference LS-means, standard errors and adjusted comparisons of a small
# unbalanced two-way fit y ~ A * B (A 3 levels, B 2 levels).
# Run from this folder: Rscript lsmeans_reference.R
suppressMessages({library(emmeans); library(multcomp); library(mvtnorm)})
options(digits = 15)
d <- data.frame(
  A = factor(c(1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 1, 2, 3, 3)),
  B = factor(c(1, 1, 2, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 2)),
  y = c(10.1, 11.3, 12.8, 13.0, 15.2, 14.7, 16.1, 9.4, 10.2, 12.9, 13.5, 12.2, 11.9, 12.4, 9.9, 13.1))
write.csv(d, "lsmeans_data.csv", row.names = FALSE)
m <- lm(y ~ A * B, data = d)
em <- emmeans(m, ~ A)
s <- summary(em)
V <- vcov(em)
write.csv(data.frame(level = 1:3, estimate = s$emmean, se = s$SE, df = s$df,
                     v1 = V[, 1], v2 = V[, 2], v3 = V[, 3]),
          "lsmeans_a.csv", row.names = FALSE)
rows <- list()
add <- function(what, p) rows[[length(rows) + 1]] <<- data.frame(what = what, i = seq_along(p), p = p)
for (adj in c("tukey", "bonferroni", "sidak", "scheffe"))
  add(adj, summary(contrast(em, "pairwise", adjust = adj))$p.value)
add("none", summary(contrast(em, "pairwise", adjust = "none"))$p.value)
# Dunnett against level 1, two-sided and one-sided (k - c > 0)
set.seed(1)
add("dunnett", summary(contrast(em, "trt.vs.ctrl", ref = 1, adjust = "mvt"))$p.value)
set.seed(1)
add("dunnett_upper", summary(contrast(em, "trt.vs.ctrl", ref = 1, adjust = "mvt", side = ">"))$p.value)
# multcomp single-step over all pairs with the same covariance
g <- glht(m, linfct = emm(pairwise ~ A))
set.seed(1)
add("glht_single", as.numeric(summary(g, test = adjusted("single-step"))$test$pvalues))
# GT-2: the maximum modulus of three independent t's with a common divisor,
# 1 - E[(2 Phi(x s) - 1)^3] over s = sqrt(chi^2_df / df), by one integral
pr <- summary(contrast(em, "pairwise", adjust = "none"))
smm <- function(x, k, df) 1 - integrate(function(s) (2 * pnorm(x * s) - 1)^k *
  dchisq(s^2 * df, df) * 2 * s * df, 0, Inf, rel.tol = 1e-13, subdivisions = 2000)$value
add("smm", sapply(abs(pr$t.ratio), smm, k = 3, df = pr$df[1]))
# Analysis of means: each mean against the average of the three, multivariate t
set.seed(1)
add("anom", summary(contrast(em, "eff", adjust = "mvt"))$p.value)
# Step-down over all pairs: Holm, Shaffer, free and Westfall
for (type in c("holm", "Shaffer", "free", "Westfall")) {
  set.seed(1)
  add(paste0("step_", tolower(type)),
      as.numeric(summary(g, test = adjusted(type, abseps = 1e-6))$test$pvalues))
}
# Slices: A within each level of B, Tukey
emb <- emmeans(m, ~ A | B)
sb <- summary(contrast(emb, "pairwise", adjust = "tukey"))
add("slice_b1", sb$p.value[sb$B == "1"])
add("slice_b2", sb$p.value[sb$B == "2"])
sl <- summary(emb)
write.csv(data.frame(B = sl$B, A = sl$A, estimate = sl$emmean, se = sl$SE),
          "lsmeans_ab.csv", row.names = FALSE)
write.csv(do.call(rbind, rows), "lsmeans_adjusted.csv", row.names = FALSE)
