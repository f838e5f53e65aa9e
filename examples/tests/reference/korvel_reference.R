# Reference values for the KORVEL end-to-end tests, computed with lme4, nlme,
# lmerTest and pbkrtest on the public data sets in examples/data. Run on a
# development machine (Debian r-cran-* packages):
#   Rscript examples/tests/reference/korvel_reference.R examples/data examples/tests/reference
# Writes one long CSV per model: model, quantity, name, value. CI never runs R.
#
# Conventions taken to match KORVEL:
# - CLASS variables: KORVEL sets the last level (in sorted order) to zero, so
#   R's treatment contrasts take that level as reference (relevel). The REML
#   criterion is invariant to this change of basis (determinant -1).
# - "m2rll" is -2 times the restricted (REML) or full (ML) log likelihood with
#   every constant included: lme4's REMLcrit()/deviance(), -2*logLik() of nlme.
# - Covariance parameters are the variances and covariances themselves.
suppressPackageStartupMessages({
  library(lme4); library(nlme); library(lmerTest); library(pbkrtest)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)

rows <- list()
add <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                           value = format(value, digits = 17),
                                           stringsAsFactors = FALSE)
}
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")

fixed_lmer <- function(model, fit, ddf) {
  s <- summary(fit, ddf = ddf)$coefficients
  for (i in seq_len(nrow(s))) {
    nm <- rownames(s)[i]
    add(model, "estimate", nm, s[i, "Estimate"])
    add(model, "stderr", nm, s[i, "Std. Error"])
    if ("df" %in% colnames(s)) add(model, paste0("df_", ddf), nm, s[i, "df"])
    add(model, "tvalue", nm, s[i, "t value"])
  }
}

# sleepstudy -----------------------------------------------------------------
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
for (reml in c(TRUE, FALSE)) {
  model <- if (reml) "sleepstudy_un_reml" else "sleepstudy_un_ml"
  fit <- lmerTest::lmer(Reaction ~ Days + (Days | Subject), data = sleep, REML = reml,
                        control = tight)
  add(model, "m2rll", "", if (reml) REMLcrit(fit) else deviance(fit))
  vc <- VarCorr(fit)$Subject
  add(model, "covparm", "UN(1,1)", vc[1, 1])
  add(model, "covparm", "UN(2,1)", vc[2, 1])
  add(model, "covparm", "UN(2,2)", vc[2, 2])
  add(model, "covparm", "Residual", sigma(fit)^2)
  fixed_lmer(model, fit, "Satterthwaite")
  if (reml) fixed_lmer(model, fit, "Kenward-Roger")
}
fit <- lmerTest::lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), data = sleep,
                      control = tight)
add("sleepstudy_vc_reml", "m2rll", "", REMLcrit(fit))
vc <- VarCorr(fit)
add("sleepstudy_vc_reml", "covparm", "Intercept", vc[[1]][1, 1])
add("sleepstudy_vc_reml", "covparm", "Days", vc[[2]][1, 1])
add("sleepstudy_vc_reml", "covparm", "Residual", sigma(fit)^2)
fixed_lmer("sleepstudy_vc_reml", fit, "Satterthwaite")

# dyestuff --------------------------------------------------------------------
dye <- read.csv(file.path(data_dir, "dyestuff.csv"))
dye$Batch <- factor(dye$Batch)
fit <- lmerTest::lmer(Yield ~ 1 + (1 | Batch), data = dye, control = tight)
add("dyestuff_reml", "m2rll", "", REMLcrit(fit))
add("dyestuff_reml", "covparm", "Batch", VarCorr(fit)$Batch[1, 1])
add("dyestuff_reml", "covparm", "Residual", sigma(fit)^2)
fixed_lmer("dyestuff_reml", fit, "Satterthwaite")
fixed_lmer("dyestuff_reml", fit, "Kenward-Roger")

# orthodont: repeated measures by generalized least squares --------------------
orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
orth$Subject <- factor(orth$Subject)
gctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
lctl <- lmeControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500,
                   niterEM = 500)
gls_out <- function(model, fit) {
  add(model, "m2rll", "", -2 * as.numeric(logLik(fit)))
  s <- summary(fit)$tTable
  for (i in seq_len(nrow(s))) {
    add(model, "estimate", rownames(s)[i], s[i, "Value"])
    add(model, "stderr", rownames(s)[i], s[i, "Std.Error"])
  }
}
fit <- gls(distance ~ age * Sex, data = orth, correlation = corCompSymm(form = ~ 1 | Subject),
           control = gctl)
gls_out("orthodont_cs", fit)
rho <- coef(fit$modelStruct$corStruct, unconstrained = FALSE)
add("orthodont_cs", "covparm", "CS", rho * fit$sigma^2)
add("orthodont_cs", "covparm", "Residual", (1 - rho) * fit$sigma^2)

fit <- gls(distance ~ age * Sex, data = orth, correlation = corAR1(form = ~ 1 | Subject),
           control = gctl)
gls_out("orthodont_ar1", fit)
add("orthodont_ar1", "covparm", "AR(1)", coef(fit$modelStruct$corStruct, unconstrained = FALSE))
add("orthodont_ar1", "covparm", "Residual", fit$sigma^2)

fit <- gls(distance ~ age * Sex, data = orth, correlation = corSymm(form = ~ 1 | Subject),
           weights = varIdent(form = ~ 1 | factor(age)), control = gctl)
gls_out("orthodont_un", fit)
V <- getVarCov(fit)
for (i in 1:4) for (j in 1:i) add("orthodont_un", "covparm", sprintf("UN(%d,%d)", i, j), V[i, j])

fit <- lme(distance ~ age * Sex, data = orth, random = ~ 1 | Subject,
           correlation = corAR1(form = ~ 1 | Subject), control = lctl)
gls_out("orthodont_int_ar1", fit)
add("orthodont_int_ar1", "covparm", "Intercept", as.numeric(VarCorr(fit)[1, 1]))
add("orthodont_int_ar1", "covparm", "AR(1)", coef(fit$modelStruct$corStruct, unconstrained = FALSE))
add("orthodont_int_ar1", "covparm", "Residual", fit$sigma^2)

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_reference.csv"), row.names = FALSE, quote = TRUE)
cat("wrote", nrow(out), "values\n")
