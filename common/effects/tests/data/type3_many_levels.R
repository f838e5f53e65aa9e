# Data and reference values of the Type 3 tests of a 260 x 2 layout with two
# rows per cell (common/effects/tests/test_type3_many_levels.cpp). Run from
# this folder on a development machine:
#   Rscript type3_many_levels.R
# Writes type3_many_levels.csv (a, b, y) and type3_many_levels_reference.csv
# (effect, df, F, with the residual sum of squares and its df) from
# car::Anova(lm(y ~ a * b), type = 3) with sum-to-zero contrasts. CI never
# runs R.
suppressPackageStartupMessages(library(car))
set.seed(1)
d <- expand.grid(rep = 1:2, b = 1:2, a = 1:260)[, c("a", "b", "rep")]
d$y <- round(rnorm(nrow(d)) + d$b * 0.3 + (d$a %% 7) * 0.1, 4)
write.csv(d[, c("a", "b", "y")], "type3_many_levels.csv", row.names = FALSE, quote = FALSE)
d <- read.csv("type3_many_levels.csv")
d$a <- factor(d$a)
d$b <- factor(d$b)
options(contrasts = c("contr.sum", "contr.poly"))
t3 <- Anova(lm(y ~ a * b, data = d), type = 3)
out <- data.frame(effect = c("a", "b", "a:b", "Residuals"),
                  df = t3[c("a", "b", "a:b", "Residuals"), "Df"],
                  F = t3[c("a", "b", "a:b", "Residuals"), "F value"],
                  ss = t3[c("a", "b", "a:b", "Residuals"), "Sum Sq"])
write.csv(format(out, digits = 17), "type3_many_levels_reference.csv", row.names = FALSE, quote = FALSE)
