# Reference values for the R-side SUBJECT= effect nested in the subjects of
# examples/tests/test_peltrax_data_pass.cpp: a random intercept per block and
# first-order autoregressive residuals within each plot of a block, in the
# order of the rows (examples/data/nested.csv), by REML, nlme's lme.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_nested_rside_reference.R examples/data examples/tests/reference
# Writes peltrax_nested_rside_reference.csv: quantity, name, value. CI never
# runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "nested.csv"))
d$block <- factor(d$block)
d$plot <- factor(d$plot)
fit <- lme(y ~ x, random = ~1 | block, correlation = corAR1(form = ~1 | block/plot), data = d,
           method = "REML", control = lmeControl(msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14))
fe <- summary(fit)$tTable
out <- rbind(
  data.frame(quantity = "covparm", name = c("block", "ar1", "residual"),
             value = c(as.numeric(getVarCov(fit)),
                       coef(fit$modelStruct$corStruct, unconstrained = FALSE),
                       fit$sigma^2)),
  data.frame(quantity = "fixed", name = c("(Intercept)", "x"), value = fe[, "Value"]),
  data.frame(quantity = "fixed_se", name = c("(Intercept)", "x"), value = fe[, "Std.Error"]),
  data.frame(quantity = "m2rll", name = "-2 Res Log Likelihood", value = -2 * as.numeric(logLik(fit))))
write.csv(out, file.path(out_dir, "peltrax_nested_rside_reference.csv"), row.names = FALSE)
