# Reference values for the between-within df of PELTRAX fixed effects
# (examples/tests/test_peltrax_betwithin.cpp). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_betwithin_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The between-within df depend on the design alone: nlme's lme gives each
# fixed effect the df of the level of grouping at which it varies, which is
# the between-within split of the residual df for one level of subjects. The
# responses of the binomial design (cbpp) are taken as proportions only to
# give lme a fit; the df do not read them.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(nlme) })
options(digits = 17)

den_df <- function(model, fit) {
  a <- anova(fit, type = "marginal")
  for (e in rownames(a)[-1]) add(model, "dendf", gsub(":", "*", e), a[e, "denDF"])
}

sp <- read.csv(file.path(data_dir, "splitplot_balanced.csv"))
sp$wp <- factor(sp$wp); sp$A <- factor(sp$A); sp$B <- factor(sp$B)
den_df("splitplot", lme(y ~ A * B, random = ~ 1 | wp, data = sp))

o <- read.csv(file.path(data_dir, "orthodont.csv"))
o$Sex <- factor(o$Sex)
den_df("orthodont", lme(distance ~ age * Sex, random = ~ 1 | Subject, data = o))
# Compound symmetry on the R side is the random intercept's marginal model.
den_df("orthodont_cs", lme(distance ~ age + Sex, random = ~ 1 | Subject, data = o))

cb <- read.csv(file.path(data_dir, "cbpp.csv"))
cb$herd <- factor(cb$herd); cb$period <- factor(cb$period)
den_df("cbpp", lme(I(incidence / size) ~ period, random = ~ 1 | herd, data = cb))

write_reference("peltrax_betwithin_reference.csv")
