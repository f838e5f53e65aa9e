# Scores of 200 items, 10 rows an item, each row by one of 50 raters drawn at
# random, the items in two treatments: examples/data/rated_items.csv. The
# reference is lme4's REML fit of score ~ trt + (1 | rater) + (1 | item),
# the model of a random rater effect and a compound-symmetric residual per
# item with a positive covariance.
#   Rscript examples/tests/reference/peltrax_rated_items.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
set.seed(20261218)
items <- 200
d <- expand.grid(row = 1:10, item = 1:items)
d$rater <- sample(1:50, nrow(d), replace = TRUE)
d$trt <- ifelse(d$item %% 2 == 0, "a", "b")
ra <- rnorm(50, 0, 2)
it <- rnorm(items, 0, 3)
d$score <- round(50 + ifelse(d$trt == "a", 1.5, 0) + ra[d$rater] + it[d$item] + rnorm(nrow(d), 0, 4), 3)
d <- d[, c("rater", "item", "trt", "score")]
write.csv(d, file.path(data_dir, "rated_items.csv"), row.names = FALSE, quote = FALSE)
d$rater <- factor(d$rater)
d$item <- factor(d$item)
m <- lmer(score ~ trt + (1 | rater) + (1 | item), data = d, REML = TRUE,
          control = lmerControl(optimizer = "nloptwrap",
                                optCtrl = list(ftol_abs = 1e-14, ftol_rel = 1e-14, xtol_abs = 1e-12, xtol_rel = 1e-12)))
vc <- as.data.frame(VarCorr(m))
rows <- data.frame(model = "rated_items",
                   quantity = c("m2rll", "covparm", "covparm", "covparm"),
                   name = c("", "rater", "CS", "Residual"),
                   value = format(c(-2 * as.numeric(logLik(m)), vc$vcov[vc$grp == "rater"], vc$vcov[vc$grp == "item"],
                                    sigma(m)^2), digits = 17))
write.csv(rows, file.path(out_dir, "peltrax_rated_items.csv"), row.names = FALSE, quote = TRUE)
