# Reference values for KORVEL's LSMESTIMATE and SLICE / DIFF on the split-plot
# data: emmeans contrasts of the LS-means of A and the simple differences of
# B within each level of A, from the REML fit of y ~ A*B + (1 | wp) by lme4.
# Run on a development machine:
#   Rscript examples/tests/reference/korvel_lsmestimate_reference.R examples/data examples/tests/reference
# Writes korvel_lsmestimate_reference.csv: model, quantity, name, value (estimate
# and standard error; the df are the procedure's own containment df, checked
# against the Diffs table). CI never runs R.
suppressPackageStartupMessages({ library(lme4); library(emmeans) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "splitplot.csv"), colClasses = c(wp = "character"))
d$A <- factor(d$A); d$B <- factor(d$B); d$wp <- factor(d$wp)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
fit <- lmer(y ~ A * B + (1 | wp), data = d, REML = TRUE, control = tight)
rows <- list()
add <- function(quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = "splitplot", quantity = quantity, name = name, value = format(value, digits = 17),
                                           stringsAsFactors = FALSE)
}
# LSMESTIMATE A 'a1-a2' 1 -1, 'a1-a3' 1 0 -1, 'avg' 1 1 1 (divisor=3)
ema <- emmeans(fit, ~ A, lmer.df = "asymptotic")
ca <- summary(contrast(ema, list("a1-a2" = c(1, -1, 0), "a1-a3" = c(1, 0, -1), "avg" = c(1, 1, 1) / 3)))
for (i in seq_len(nrow(ca))) {
  add("lsmestimate", as.character(ca$contrast[i]), ca$estimate[i])
  add("lsmestimate_stderr", as.character(ca$contrast[i]), ca$SE[i])
}
# SLICE A*B / SLICEBY=A DIFF: the pairs of B within each level of A.
emb <- emmeans(fit, ~ B | A, lmer.df = "asymptotic")
pb <- summary(pairs(emb, reverse = FALSE, adjust = "none"))
for (i in seq_len(nrow(pb))) {
  nm <- paste0("A", pb$A[i], " ", gsub(" ", "", as.character(pb$contrast[i])))
  add("slicediff", nm, pb$estimate[i])
  add("slicediff_stderr", nm, pb$SE[i])
}
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_lsmestimate_reference.csv"), row.names = FALSE, quote = TRUE)
