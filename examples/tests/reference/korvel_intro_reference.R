# Reference values of the linear mixed model of examples/intro.ovr (random
# intercept per classroom(school), Kenward-Roger degrees of freedom), from
# lme4, lmerTest and pbkrtest. Run on a development machine:
#   Rscript examples/tests/reference/korvel_intro_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
# The last level of a CLASS variable is the zero level, so method B is R's
# reference level. With this balanced design the Kenward-Roger df are the
# classroom counts (7) and the adjusted covariance equals the model-based one.
suppressPackageStartupMessages({ library(lme4); library(lmerTest); library(pbkrtest) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
scores <- read.csv(file.path(data_dir, "scores.csv"), stringsAsFactors = TRUE)
scores$method <- relevel(scores$method, ref = "B")
fit <- lmer(score ~ method + (1 | school:classroom), data = scores, REML = TRUE)
rows <- list()
add <- function(quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = "intro_kr_reml", quantity = quantity, name = name,
                                           value = format(value, digits = 17), stringsAsFactors = FALSE)
add("m2rll", "", REMLcrit(fit))
vc <- as.data.frame(VarCorr(fit))
add("covparm", "Intercept", vc$vcov[1])
add("covparm", "Residual", vc$vcov[2])
s <- summary(fit, ddf = "Kenward-Roger")$coefficients
for (i in seq_len(nrow(s))) {
  nm <- rownames(s)[i]
  add("estimate", nm, s[i, "Estimate"]); add("stderr", nm, s[i, "Std. Error"])
  add("df_kr", nm, s[i, "df"]); add("tvalue", nm, s[i, "t value"]); add("probt", nm, s[i, "Pr(>|t|)"])
}
a <- anova(fit, ddf = "Kenward-Roger")
add("type3_dendf", "method", a[["DenDF"]][1])
add("type3_f", "method", a[["F value"]][1])
add("type3_p", "method", a[["Pr(>F)"]][1])
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_intro_reference.csv"), row.names = FALSE)
