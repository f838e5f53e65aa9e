# Reference values for the grouped-data box plots of the KORVEL graph
# examples: per observation of examples/data/splitplot.csv, the marginal
# (x'b) and conditional (x'b + z'u) predictions of lme4's REML fit of
# y ~ A * B + (1 | wp). Run on a development machine:
#   Rscript examples/tests/reference/korvel_grouped_box_reference.R examples/data examples/tests/reference
# CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "splitplot.csv"), colClasses = c("character", "character", "character", "numeric"))
fit <- lmer(y ~ A * B + (1 | wp), data = d, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
out <- data.frame(obs = seq_len(nrow(d)), wp = d$wp, A = d$A, B = d$B, y = d$y,
                  pred_m = predict(fit, re.form = NA), pred_c = predict(fit))
write.csv(out, file.path(out_dir, "korvel_grouped_box_reference.csv"), row.names = FALSE)
