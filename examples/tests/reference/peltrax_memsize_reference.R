# Reference values for the PELTRAX example of fits whatever the memory
# (examples/peltrax_memsize.ovr): its first two steps by restricted maximum
# likelihood on examples/data/sleepstudy.csv, the random intercept and slope
# (UN) by lme4, the random intercept with AR(1) residuals within a subject by
# nlme; its fifth step (crossed raters and items) by lme4; its seventh (the
# subjects as one block of random effects, AR(1) residuals over all rows in
# data order) by nlme; its eighth and ninth (orthodontic growth) by lme4 and
# nlme. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_memsize_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R. "m2rll" is -2 times
# the restricted log likelihood, constants included.
suppressPackageStartupMessages({library(lme4); library(nlme)})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
d$Subject <- factor(d$Subject)
f1 <- lmer(Reaction ~ Days + (Days | Subject), data = d, REML = TRUE,
           control = lmerControl(optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-12)))
f2 <- lme(Reaction ~ Days, random = ~ 1 | Subject, correlation = corAR1(form = ~ 1 | Subject),
          data = d, method = "REML", control = lmeControl(tolerance = 1e-12, msTol = 1e-12))
# The crossed raters and items of examples/data/crossed.csv (random effects
# without a subject), treatment B the reference level as in the CLASS
# parameterisation: "trtA" is the difference A - B.
cr <- read.csv(file.path(data_dir, "crossed.csv"))
cr$rater <- factor(cr$rater)
cr$item <- factor(cr$item)
cr$trt <- relevel(factor(cr$trt), ref = "B")
f3 <- lmer(score ~ trt + (1 | rater) + (1 | item), data = cr, REML = TRUE,
           control = lmerControl(optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-12)))
# The seventh step: the subjects as one block of random effects and AR(1)
# residuals over all rows in data order (one R block of the whole data).
d$all <- factor(1)
f4 <- lme(Reaction ~ Days, random = list(all = pdIdent(~ 0 + Subject)), correlation = corAR1(form = ~ 1 | all),
          data = d, method = "REML", control = lmeControl(tolerance = 1e-12, msTol = 1e-12))
# The eighth and ninth steps on examples/data/orthodont.csv: a growth line
# per sex (males the reference level as in the CLASS parameterisation) with
# a random intercept and slope per child (UN) by lme4, and with a random
# intercept and AR(1) residuals within a child by nlme.
o <- read.csv(file.path(data_dir, "orthodont.csv"))
o$Subject <- factor(o$Subject)
o$Sex <- relevel(factor(o$Sex), ref = "Male")
# The default optimiser stops 5.6e-6 above the optimum of this criterion;
# bobyqa with a small final radius reaches it.
f5 <- lmer(distance ~ Sex * age + (age | Subject), data = o, REML = TRUE,
           control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.1, rhoend = 1e-12, maxfun = 1e5)))
f6 <- lme(distance ~ Sex * age, random = ~ 1 | Subject, correlation = corAR1(form = ~ 1 | Subject),
          data = o, method = "REML", control = lmeControl(tolerance = 1e-12, msTol = 1e-12))
out <- data.frame(
  model = c("un", "un", "un", "ar1", "ar1", "ar1", "crossed", "crossed", "crossed", "ar1_whole", "ar1_whole",
            "ar1_whole", "growth_un", "growth_un", "growth_un", "growth_ar1", "growth_ar1", "growth_ar1"),
  quantity = c("m2rll", "estimate", "estimate", "m2rll", "estimate", "estimate", "m2rll", "estimate", "estimate",
               "m2rll", "estimate", "estimate", "m2rll", "estimate", "estimate", "m2rll", "estimate", "estimate"),
  name = c("", "Intercept", "Days", "", "Intercept", "Days", "", "Intercept", "trtA", "", "Intercept", "Days",
           "", "Intercept", "age", "", "Intercept", "age"),
  value = c(REMLcrit(f1), fixef(f1), -2 * as.numeric(logLik(f2)), fixef(f2), REMLcrit(f3), fixef(f3),
            -2 * as.numeric(logLik(f4)), fixef(f4), REMLcrit(f5), fixef(f5)[c("(Intercept)", "age")],
            -2 * as.numeric(logLik(f6)), fixef(f6)[c("(Intercept)", "age")]))
out$value <- sprintf("%.15g", out$value)
write.csv(out, file.path(out_dir, "peltrax_memsize_reference.csv"), row.names = FALSE)
