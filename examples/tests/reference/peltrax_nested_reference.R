# Reference values for the PELTRAX example of two SUBJECT= effects nested in
# the subjects (examples/peltrax_nested.ovr): examples/data/field_rows.csv
# with a random intercept per block, per plot within a block and per row
# within a block (plots and rows crossed inside each block) by restricted
# maximum likelihood in lme4. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_nested_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R. "m2rll" is -2 times
# the restricted log likelihood, constants included.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "field_rows.csv"))
d$block <- factor(d$block)
d$plot <- factor(d$plot)
d$row <- factor(d$row)
f <- lmer(y ~ x + (1 | block) + (1 | block:plot) + (1 | block:row), data = d, REML = TRUE,
          control = lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-14)))
vc <- as.data.frame(VarCorr(f))
out <- data.frame(
  model = "nested",
  quantity = c("m2rll", "estimate", "estimate", "stderr", "stderr", "variance", "variance", "variance", "variance"),
  name = c("", "Intercept", "x", "Intercept", "x", "block", "plot", "row", "Residual"),
  value = c(REMLcrit(f), fixef(f), sqrt(diag(as.matrix(vcov(f)))),
            vc$vcov[vc$grp == "block"], vc$vcov[vc$grp == "block:plot"], vc$vcov[vc$grp == "block:row"],
            vc$vcov[vc$grp == "Residual"]))
out$value <- sprintf("%.15g", out$value)
write.csv(out, file.path(out_dir, "peltrax_nested_reference.csv"), row.names = FALSE)
