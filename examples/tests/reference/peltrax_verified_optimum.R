# Reference values of orthodont fits with a G-side random intercept and slope
# per subject whose default settings stopped short of the optimum: the REML
# optimum of lme4, -2 log restricted likelihood and the covariance
# parameters (G and the residual variance).
#   additive     distance ~ age + Sex + (age | Subject)
#   interaction  distance ~ age * Sex + (age | Subject)
# Every TYPE= of the test spans all 2 x 2 G, so each has this optimum.
#   Rscript examples/tests/reference/peltrax_verified_optimum.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- factor(orth$Sex)
control <- lmerControl(optimizer = "nloptwrap",
                       optCtrl = list(ftol_abs = 1e-14, ftol_rel = 1e-14, xtol_abs = 1e-12, xtol_rel = 1e-12))
rows <- list()
for (model in c("additive", "interaction")) {
  f <- if (model == "additive") distance ~ age + Sex + (age | Subject) else distance ~ age * Sex + (age | Subject)
  m <- lmer(f, data = orth, REML = TRUE, control = control)
  G <- VarCorr(m)$Subject
  rows[[model]] <- data.frame(model = model,
    quantity = c("m2rll", "covparm", "covparm", "covparm", "covparm"),
    name = c("", "G11", "G21", "G22", "Residual"),
    value = format(c(-2 * as.numeric(logLik(m)), G[1, 1], G[2, 1], G[2, 2], sigma(m)^2), digits = 17))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_verified_optimum.csv"), row.names = FALSE, quote = TRUE)
