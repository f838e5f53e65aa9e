# Reference values for the nested SUBJECT= effects of
# examples/tests/test_peltrax_data_pass.cpp: a random intercept per block and
# per plot within block (examples/data/nested.csv) by REML, lme4's lmer; and
# by ML, which the Laplace approximation of a normal model gives exactly.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_nested_subjects_reference.R examples/data examples/tests/reference
# Writes peltrax_nested_subjects_reference.csv: quantity, name, value. CI
# never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "nested.csv"))
fit <- lmer(y ~ x + (1 | block) + (1 | block:plot), data = d, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12)))
vc <- as.data.frame(VarCorr(fit))
fe <- summary(fit)$coefficients
re <- ranef(fit)
out <- rbind(
  data.frame(quantity = "covparm", name = c("block", "plot", "residual"),
             value = c(vc$vcov[vc$grp == "block"], vc$vcov[vc$grp == "block:plot"], vc$vcov[vc$grp == "Residual"])),
  data.frame(quantity = "fixed", name = rownames(fe), value = fe[, "Estimate"]),
  data.frame(quantity = "fixed_se", name = rownames(fe), value = fe[, "Std. Error"]),
  data.frame(quantity = "plot", name = sub("^.*:", "", rownames(re$`block:plot`)), value = re$`block:plot`[, 1]),
  data.frame(quantity = "block", name = rownames(re$block), value = re$block[, 1]))
ml <- update(fit, REML = FALSE)
vm <- as.data.frame(VarCorr(ml))
out <- rbind(out,
  data.frame(quantity = "ml_covparm", name = c("block", "plot", "residual"),
             value = c(vm$vcov[vm$grp == "block"], vm$vcov[vm$grp == "block:plot"], vm$vcov[vm$grp == "Residual"])),
  data.frame(quantity = "ml_fixed", name = names(fixef(ml)), value = unname(fixef(ml))),
  data.frame(quantity = "ml_m2ll", name = "-2 Log Likelihood", value = -2 * as.numeric(logLik(ml))))
write.csv(out, file.path(out_dir, "peltrax_nested_subjects_reference.csv"), row.names = FALSE)
