# Reference values for examples/tests/programs/null_model.ovr: the chi-square
# of the likelihood-ratio test against the null model, -2 log L of the
# weighted linear model (lm, REML or ML) less that of the weighted random-
# intercept fit (lme4); the observation of weight 0 takes no part; and the
# same test of a crossed design without weights. Run on a
# development machine:
#   Rscript examples/tests/reference/korvel_null_model_reference.R examples/data examples/tests/reference
# Writes korvel_null_model_reference.csv: method, chisq. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "influence.csv"))
d <- d[d$w > 0, ]
tight <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
out <- NULL
for (reml in c(TRUE, FALSE)) {
  fit <- lmer(y ~ x + (1 | g), data = d, weights = w, REML = reml, control = tight)
  null <- -2 * as.numeric(logLik(lm(y ~ x, data = d, weights = w), REML = reml))
  out <- rbind(out, data.frame(method = if (reml) "REML" else "ML",
                               chisq = format(null - (if (reml) REMLcrit(fit) else deviance(fit)), digits = 17)))
}
# The crossed raters and items of examples/data/crossed.csv (REML, two
# variance components): the test of the sparse road.
cr <- read.csv(file.path(data_dir, "crossed.csv"))
for (v in c("rater", "item", "trt")) cr[[v]] <- factor(cr[[v]])
fit <- lmer(score ~ trt + (1 | rater) + (1 | item), data = cr, REML = TRUE, control = tight)
null <- -2 * as.numeric(logLik(lm(score ~ trt, data = cr), REML = TRUE))
out <- rbind(out, data.frame(method = "CROSSED", chisq = format(null - REMLcrit(fit), digits = 17)))
write.csv(out, file.path(out_dir, "korvel_null_model_reference.csv"), row.names = FALSE, quote = FALSE)
