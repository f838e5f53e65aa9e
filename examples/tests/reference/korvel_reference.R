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
  # The null model R = sigma^2 I against the fit.
  add(model, "lrt_chisq", "", -2 * as.numeric(logLik(lm(Reaction ~ Days, data = sleep), REML = reml)) -
                                 (if (reml) REMLcrit(fit) else deviance(fit)))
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

# orthodont: repeated measures -----------------------------------------------
# nlme's fits stop short of the optimum in the sixth digit, so each one is
# polished by minimising the REML criterion written out below (the same
# criterion, -2 log restricted likelihood with its constant) from nlme's
# estimates; nlme's own -2 logLik is kept beside it as "m2rll_nlme".
orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
orth$Subject <- factor(orth$Subject, levels = unique(orth$Subject))
X <- model.matrix(~ age * Sex, orth)
y <- orth$distance
by_subject <- split(seq_along(y), orth$Subject)
reml_crit <- function(Vfun) {
  function(theta) {
    ld <- 0; XtVX <- 0; XtVy <- 0; ytVy <- 0
    for (g in by_subject) {
      V <- Vfun(theta, length(g))
      ch <- tryCatch(chol(V), error = function(e) NULL)
      if (is.null(ch)) return(1e10)
      ld <- ld + 2 * sum(log(diag(ch)))
      Xi <- backsolve(ch, X[g, , drop = FALSE], transpose = TRUE)
      yi <- backsolve(ch, y[g], transpose = TRUE)
      XtVX <- XtVX + crossprod(Xi); XtVy <- XtVy + crossprod(Xi, yi); ytVy <- ytVy + sum(yi^2)
    }
    b <- solve(XtVX, XtVy)
    ld + as.numeric(determinant(XtVX)$modulus) + ytVy - sum(XtVy * b) +
      (length(y) - ncol(X)) * log(2 * pi)
  }
}
polish <- function(f, start) {
  par <- start
  for (round in 1:3) {
    par <- optim(par, f, method = "BFGS",
                 control = list(reltol = 1e-16, maxit = 10000, parscale = abs(par) + 0.01))$par
    par <- optim(par, f, method = "Nelder-Mead",
                 control = list(reltol = 1e-16, maxit = 50000, parscale = abs(par) + 0.01))$par
  }
  # Newton steps on Richardson-extrapolated derivatives finish the job where
  # the criterion is too flat for the direct searches.
  for (step in 1:4) {
    g <- numDeriv::grad(f, par)
    H <- numDeriv::hessian(f, par)
    par <- par - solve(H, g)
  }
  par
}
ar1 <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))
gctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
lctl <- lmeControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500,
                   niterEM = 500)
put <- function(model, nlme_fit, f, par, names) {
  add(model, "m2rll_nlme", "", -2 * as.numeric(logLik(nlme_fit)))
  tt <- summary(nlme_fit)$tTable
  for (i in seq_len(nrow(tt))) {
    add(model, "estimate", rownames(tt)[i], tt[i, "Value"])
    add(model, "stderr", rownames(tt)[i], tt[i, "Std.Error"])
  }
  add(model, "m2rll", "", f(par))
  for (i in seq_along(names)) add(model, "covparm", names[i], par[i])
}

fit <- gls(distance ~ age * Sex, data = orth, correlation = corCompSymm(form = ~ 1 | Subject),
           control = gctl)
rho <- coef(fit$modelStruct$corStruct, unconstrained = FALSE)
f <- reml_crit(function(t, n) t[1] + diag(t[2], n))
put("orthodont_cs", fit, f, polish(f, c(rho * fit$sigma^2, (1 - rho) * fit$sigma^2)),
    c("CS", "Residual"))

fit <- gls(distance ~ age * Sex, data = orth, correlation = corAR1(form = ~ 1 | Subject),
           control = gctl)
f <- reml_crit(function(t, n) if (abs(t[1]) >= 1) diag(-1, n) else t[2] * ar1(t[1], n))
put("orthodont_ar1", fit, f,
    polish(f, c(coef(fit$modelStruct$corStruct, unconstrained = FALSE), fit$sigma^2)),
    c("AR(1)", "Residual"))

fit <- gls(distance ~ age * Sex, data = orth, correlation = corSymm(form = ~ 1 | Subject),
           weights = varIdent(form = ~ 1 | factor(age)), control = gctl)
V <- getVarCov(fit)
lower <- which(lower.tri(V, diag = TRUE), arr.ind = TRUE)
lower <- lower[order(lower[, 1], lower[, 2]), ]
unpack <- function(t) { M <- matrix(0, 4, 4); M[lower] <- t; M[lower[, 2:1]] <- t; M }
f <- reml_crit(function(t, n) unpack(t))
put("orthodont_un", fit, f, polish(f, V[lower]), sprintf("UN(%d,%d)", lower[, 1], lower[, 2]))

fit <- lme(distance ~ age * Sex, data = orth, random = ~ 1 | Subject,
           correlation = corAR1(form = ~ 1 | Subject), control = lctl)
f <- reml_crit(function(t, n) if (abs(t[2]) >= 1 || t[1] < 0) diag(-1, n) else
  t[1] + t[3] * ar1(t[2], n))
start <- c(as.numeric(VarCorr(fit)[1, 1]), coef(fit$modelStruct$corStruct, unconstrained = FALSE),
           fit$sigma^2)
put("orthodont_int_ar1", fit, f, polish(f, start), c("Intercept", "AR(1)", "Residual"))

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_reference.csv"), row.names = FALSE, quote = TRUE)
cat("wrote", nrow(out), "values\n")
