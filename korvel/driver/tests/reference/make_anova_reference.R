# ANOVA reductions of the crossproducts sweep (METHOD=TYPE1/TYPE2/TYPE3):
# sums of squares from lm()/anova(), car::Anova(type = 3) with sum-to-zero
# contrasts, Type 2 as differences of residual sums of squares, and the
# coefficient of the random effect's variance in the
# expected Type 1 sums of squares, tr(Z_b' P_e Z_b), from projections.
# Writes anova.csv, oneway.csv and anova_reference.csv next to this script.
suppressPackageStartupMessages(library(car))
set.seed(20261214)
n <- 31
d <- data.frame(a = factor(sample(c("p", "q", "r"), n, replace = TRUE)),
                b = factor(sample(paste0("b", 1:4), n, replace = TRUE)),
                x = round(runif(n, 0, 5), 2))
d$y <- round(1 + as.integer(d$a) + 0.7 * d$x + rnorm(4)[as.integer(d$b)] + rnorm(n), 3)
write.csv(d[, c("a", "b", "x", "y")], "anova.csv", row.names = FALSE, quote = FALSE)

options(contrasts = c("contr.sum", "contr.poly"))
fit <- lm(terms(y ~ a + x + a:x + b, keep.order = TRUE), data = d)
t1 <- anova(fit)
# Type 2: each effect adjusted for every effect that does not contain it. An
# effect contains another when it has the other's CLASS variables and the
# same continuous ones: a*x contains x but not a.
rss <- function(f) deviance(lm(f, data = d))
t2 <- data.frame(row.names = c("a", "x", "a:x", "b"),
                 "Sum Sq" = c(rss(y ~ x + a:x + b) - rss(y ~ a + x + a:x + b),
                              rss(y ~ a + b) - rss(y ~ a + x + b),
                              rss(y ~ a + x + b) - rss(y ~ a + x + a:x + b),
                              rss(y ~ a + x + a:x) - rss(y ~ a + x + a:x + b)),
                 check.names = FALSE)
t3 <- Anova(fit, type = 3)
out <- list()
for (e in c("a", "x", "a:x", "b")) {
  k <- sub(":", "_", e)
  out[[paste0("type1_ss_", k)]] <- t1[e, "Sum Sq"]
  out[[paste0("type1_df_", k)]] <- t1[e, "Df"]
  out[[paste0("type2_ss_", k)]] <- t2[e, "Sum Sq"]
  out[[paste0("type3_ss_", k)]] <- t3[e, "Sum Sq"]
}
out$residual_ss <- deviance(fit)
out$residual_df <- df.residual(fit)

# Sequential projections: P_e projects on what effect e adds to the earlier ones.
proj <- function(M) if (ncol(M) == 0) 0 * diag(n) else M %*% MASS::ginv(crossprod(M)) %*% t(M)
X1 <- matrix(1, n, 1)
Xa <- cbind(X1, model.matrix(~ a, d)[, -1])
Xx <- cbind(Xa, d$x)
Xax <- cbind(Xx, model.matrix(~ a - 1, d) * d$x)
Zb <- model.matrix(~ b - 1, d)
Xb <- cbind(Xax, Zb)
P <- list(a = proj(Xa) - proj(X1), x = proj(Xx) - proj(Xa), a_x = proj(Xax) - proj(Xx),
          b = proj(Xb) - proj(Xax))
for (e in names(P)) out[[paste0("type1_ems_b_", e)]] <- sum(diag(t(Zb) %*% P[[e]] %*% Zb))

# Balanced one-way layout: 4 levels, 3 observations each.
o <- data.frame(g = factor(rep(paste0("g", 1:4), each = 3)),
                y = round(rnorm(12, rep(c(1, 3, 2, 5), each = 3)), 3))
write.csv(o, "oneway.csv", row.names = FALSE, quote = FALSE)
out$oneway_ss_g <- anova(lm(y ~ g, o))["g", "Sum Sq"]

write.csv(data.frame(name = names(out), value = sprintf("%.15g", unlist(out))),
          "anova_reference.csv", row.names = FALSE, quote = FALSE)
