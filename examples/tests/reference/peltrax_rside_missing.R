# Reference values for examples/tests/programs/peltrax_rside_missing.ovr: the
# sleep study with some reaction times missing, fitted with an AR(1) of the
# residuals in each subject whose positions count the days without a
# reaction time (a missed day separates its neighbours by two steps), by
# nlme's gls (REML, corAR1(form = ~ Days | Subject)). The same fit in row
# order (corAR1(form = ~ 1 | Subject)) is written too: the answer of a fit
# that closes the gaps. Also the visits of examples/data/arms_missing.csv
# under a heterogeneous AR(1) (variance by day, corAR1(form = ~ day | id)
# with varIdent by day): the unrecorded visits keep their places, so each
# day has its own variance. And a random intercept per subject beside the
# AR(1) of the days (lme, model lme: m2reslogl, intercept_var, residual, rho).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_rside_missing.R examples/data examples/tests/reference
# Writes model, quantity, name (empty), value: m2reslogl (-2 Res Log Likelihood), rho,
# residual (the residual variance), intercept, days; for model arh
# m2reslogl, rho and var with name the day. CI never runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "sleepstudy_missing.csv"), colClasses = c(Subject = "character"),
              na.strings = ".")
obs <- d[!is.na(d$Reaction), ]
ctl <- glsControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, maxIter = 500)
fits <- list(positions = gls(Reaction ~ Days, data = obs, method = "REML", control = ctl,
                             correlation = corAR1(form = ~ Days | Subject)),
             rows = gls(Reaction ~ Days, data = obs, method = "REML", control = ctl,
                        correlation = corAR1(form = ~ 1 | Subject)))
out <- do.call(rbind, lapply(names(fits), function(m) {
  f <- fits[[m]]
  rho <- coef(f$modelStruct$corStruct, unconstrained = FALSE)[[1]]
  data.frame(model = m, quantity = c("m2reslogl", "rho", "residual", "intercept", "days"), name = "",
             value = c(-2 * as.numeric(logLik(f)), rho, f$sigma^2, coef(f)[[1]], coef(f)[[2]]))
}))
arms <- read.csv(file.path(data_dir, "arms_missing.csv"), na.strings = ".")
arms <- arms[!is.na(arms$y), ]
arms$dayf <- factor(arms$day)
arh <- gls(y ~ day, data = arms, method = "REML", control = ctl,
           correlation = corAR1(form = ~ day | id), weights = varIdent(form = ~ 1 | dayf))
ratios <- c(1, coef(arh$modelStruct$varStruct, unconstrained = FALSE))
names(ratios)[1] <- levels(arms$dayf)[1]
vars <- arh$sigma^2 * ratios^2
vars <- vars[order(as.numeric(names(vars)))]
out <- rbind(out,
             data.frame(model = "arh", quantity = c("m2reslogl", "rho"), name = "",
                        value = c(-2 * as.numeric(logLik(arh)),
                                  coef(arh$modelStruct$corStruct, unconstrained = FALSE)[[1]])),
             data.frame(model = "arh", quantity = "var", name = names(vars), value = unname(vars)))
mixed <- lme(Reaction ~ Days, random = ~ 1 | Subject, data = obs, method = "REML",
             correlation = corAR1(form = ~ Days | Subject),
             control = lmeControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, maxIter = 500))
out <- rbind(out, data.frame(model = "lme", quantity = c("m2reslogl", "intercept_var", "rho", "residual"), name = "",
                             value = c(-2 * as.numeric(logLik(mixed)), as.numeric(VarCorr(mixed)[1, 1]),
                                       coef(mixed$modelStruct$corStruct, unconstrained = FALSE)[[1]],
                                       mixed$sigma^2)))
write.csv(out, file.path(out_dir, "peltrax_rside_missing.csv"), row.names = FALSE)
