# Reference values for the PELTRAX example of one subject made of blocks
# (examples/peltrax_blocks.ovr): the scores of examples/data/crossed.csv with
# a random intercept per rater and per item by restricted maximum likelihood
# in lme4, the model of the example's first two steps (compound symmetry
# within an item, with a positive covariance, is the item's random
# intercept). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_blocks_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R. "m2rll" is -2 times the
# restricted log likelihood, constants included; treatment B is the
# reference level as in the CLASS parameterisation ("trtA" is A - B).
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
cr <- read.csv(file.path(data_dir, "crossed.csv"))
cr$rater <- factor(cr$rater)
cr$item <- factor(cr$item)
cr$trt <- relevel(factor(cr$trt), ref = "B")
f <- lmer(score ~ trt + (1 | rater) + (1 | item), data = cr, REML = TRUE,
          control = lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-14)))
vc <- as.data.frame(VarCorr(f))
out <- data.frame(
  model = "crossed",
  quantity = c("m2rll", "estimate", "estimate", "stderr", "stderr", "variance", "variance", "variance"),
  name = c("", "Intercept", "trtA", "Intercept", "trtA", "rater", "item", "Residual"),
  value = c(REMLcrit(f), fixef(f), sqrt(diag(as.matrix(vcov(f)))),
            vc$vcov[vc$grp == "rater"], vc$vcov[vc$grp == "item"], vc$vcov[vc$grp == "Residual"]))
out$value <- sprintf("%.15g", out$value)
write.csv(out, file.path(out_dir, "peltrax_blocks_reference.csv"), row.names = FALSE)
