# Reference values for the banded covariance structures of one order on the
# orthodontic growth data (model distance = age, REML): UN(1) of an intercept
# and a slope per subject is two independent variances (lme4), TOEP(1) one
# variance common to both (nlme's pdIdent). The independent residuals of the
# linear model (nlme's gls) are what R-side VC and, beside a profiled scale,
# R-side TOEP(1) fit.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_banded_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({
  library(lme4)
  library(nlme)
})
d <- read.csv(file.path(data_dir, "orthodont.csv"))

un1 <- lmer(distance ~ age + (1 | Subject) + (0 + age | Subject), data = d, REML = TRUE, control = tight)
add("un1", "m2rll", "", -2 * as.numeric(logLik(un1)))
add("un1", "est", "UN(1,1)", VarCorr(un1)$Subject[1])
add("un1", "est", "UN(2,1)", 0)
add("un1", "est", "UN(2,2)", VarCorr(un1)$Subject.1[1])
add("un1", "est", "Residual", sigma(un1)^2)

toep1 <- lme(distance ~ age, random = list(Subject = pdIdent(~age)), data = d, method = "REML",
             control = lmeControl(tolerance = 1e-12, msTol = 1e-12))
add("toep1", "m2rll", "", -2 * as.numeric(logLik(toep1)))
add("toep1", "est", "Variance", as.numeric(getVarCov(toep1)[1, 1]))
add("toep1", "est", "Residual", toep1$sigma^2)

plain <- gls(distance ~ age, data = d, method = "REML")
add("independent", "m2rll", "", -2 * as.numeric(logLik(plain)))
add("independent", "est", "Residual", plain$sigma^2)

write_reference("peltrax_banded_reference.csv")
