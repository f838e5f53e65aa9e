# Reference values for the crossed random-effects example (examples/crossed.ovr),
# fitted by REML with lme4, and the data set it is fitted to.
#
# The data are simulated here (seed fixed): 40 raters crossed with 15 items,
# about 60 % of the pairs observed, a two-level treatment as fixed effect. The
# variance components and the fixed effects are what lme4 gives with tight
# optimiser tolerances; -2 Res Log Likelihood is REMLcrit() (no constant to
# convert: R's default 0/1 treatment coding gives the same log|X'V^-1X| as the
# GLM coding with a dropped last level, the change of basis having
# determinant +-1).
#
# Run from the repository root:  Rscript examples/tests/reference/korvel_sparse_reference.R
suppressPackageStartupMessages(library(lme4))

set.seed(20261214)
grid <- expand.grid(rater = 1:40, item = 1:15)
grid <- grid[runif(nrow(grid)) < 0.6, ]
grid$trt <- ifelse(runif(nrow(grid)) < 0.5, "A", "B")
ra <- rnorm(40, sd = 1.3)
it <- rnorm(15, sd = 0.8)
grid$score <- round(5 + 0.7 * (grid$trt == "B") + ra[grid$rater] + it[grid$item] +
                    rnorm(nrow(grid), sd = 1.1), 3)
grid <- grid[order(grid$rater, grid$item), ]
write.csv(grid[, c("rater", "item", "trt", "score")], "examples/data/crossed.csv",
          row.names = FALSE, quote = FALSE)

d <- read.csv("examples/data/crossed.csv")
d$rater <- factor(d$rater); d$item <- factor(d$item); d$trt <- factor(d$trt)
ctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5))
m <- lmer(score ~ trt + (1 | rater) + (1 | item), data = d, REML = TRUE, control = ctrl)
vc <- as.data.frame(VarCorr(m))
out <- data.frame(model = "crossed_reml",
                  quantity = c("m2rll", "covparm", "covparm", "covparm", "estimate", "estimate"),
                  label = c("", "rater", "item", "Residual", "Intercept", "trt B"),
                  value = c(REMLcrit(m), vc$vcov[vc$grp == "rater"], vc$vcov[vc$grp == "item"],
                            vc$vcov[vc$grp == "Residual"], NA, NA))
# The GLM coding of the examples drops the last level (B): intercept = level B.
b <- fixef(m)
out$value[out$label == "Intercept"] <- b[1] + b[2]
out$value[out$label == "trt B"] <- -b[2]
out$label[out$label == "trt B"] <- "trt A"
write.csv(out, "examples/tests/reference/korvel_sparse_reference.csv", row.names = FALSE)
print(out, digits = 15)
