# Reference values for the PELTRAX example of a normal linear model with a
# random intercept and slope per subject (examples/peltrax_glmm.ovr), computed
# with lme4's REML and ML fits on examples/data/sleepstudy.csv. Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_glmm_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# "m2ll" is -2 times the (restricted, for REML) log likelihood, constants
# included; with the identity link the pseudo-likelihood is the likelihood
# itself.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject)
ctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-13, maxfun = 1e5))
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
# "un": REML; "un_ml": maximum likelihood.
for (model in c("un", "un_ml")) {
  m <- lmer(Reaction ~ Days + (Days | Subject), data = d, REML = model == "un", control = ctrl)
  fe <- fixef(m)
  se <- sqrt(diag(as.matrix(vcov(m))))
  for (k in seq_along(fe)) {
    add(model, "estimate", names(fe)[k], unname(fe[k]))
    add(model, "stderr", names(fe)[k], unname(se[k]))
  }
  G <- as.matrix(VarCorr(m)$Subject)
  add(model, "covparm", "UN(1,1)", G[1, 1])
  add(model, "covparm", "UN(2,1)", G[2, 1])
  add(model, "covparm", "UN(2,2)", G[2, 2])
  add(model, "covparm", "Residual", sigma(m)^2)
  add(model, "m2ll", "", -2 * as.numeric(logLik(m)))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_glmm_reference.csv"), row.names = FALSE)
