# Reference values for the R-side GROUP= steps of the PELTRAX example
# examples/peltrax_group.ovr, on examples/data/arms.csv: 24 patients in two
# arms (A, B), six days each, alternately in two clinics (c1, c2).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_group_residual_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# GROUP= on an R-side statement gives each level a residual block with
# parameters of its own; rows of different levels are uncorrelated. nlme
# fits the same models by REML:
#   random _residual_ / subject=id group=arm type=vc
#       -> gls(weights = varIdent(~ 1 | arm))
#   random _residual_ / subject=id group=arm type=cs
#       -> lme(random = list(id = pdDiag(~ 0 + arm)), weights = varIdent(~ 1 | arm))
#   random _residual_ / subject=id group=clinic type=cs  (varies within a patient)
#       -> lme(random = list(id = pdDiag(~ 0 + clinic)), weights = varIdent(~ 1 | clinic))
#   random intercept / subject=id; random _residual_ / subject=id group=arm
#       -> lme(random = ~ 1 | id, weights = varIdent(~ 1 | arm))
# -2 Res Log Likelihood is written out densely at nlme's estimates:
# log|V| + log|X'V^-1 X| + r'V^-1 r + (N - p) log(2 pi).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(nlme))
options(digits = 17)

d <- read.csv(file.path(data_dir, "arms.csv"))
d$arm <- factor(d$arm); d$clinic <- factor(d$clinic); d$id <- factor(d$id)
ctl <- lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14, niterEM = 100)
gctl <- glsControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14)
X <- model.matrix(~ day, d)

# Per-level residual variances of a varIdent fit.
level_variances <- function(f, var) {
  w <- coef(f$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  s2 <- f$sigma^2 * w^2
  s2[levels(d[[var]])]
}
put <- function(model, f, V) {
  b <- fixef_or_coef(f)
  se <- sqrt(diag(vcov(f)))
  add(model, "estimate", "Intercept", b[[1]]); add(model, "stderr", "Intercept", se[[1]])
  add(model, "estimate", "day", b[[2]]); add(model, "stderr", "day", se[[2]])
  Vi <- solve(V)
  A <- t(X) %*% Vi %*% X
  bh <- solve(A, t(X) %*% Vi %*% d$y)
  r <- d$y - X %*% bh
  add(model, "m2rll", "", as.numeric(determinant(V)$modulus + determinant(A)$modulus + t(r) %*% Vi %*% r +
                                       (nrow(X) - ncol(X)) * log(2 * pi)))
}
fixef_or_coef <- function(f) if (inherits(f, "lme")) fixef(f) else coef(f)
same <- function(v) outer(v, v, "==")

f <- gls(y ~ day, data = d, weights = varIdent(form = ~ 1 | arm), method = "REML", control = gctl)
s2 <- level_variances(f, "arm")
for (g in names(s2)) add("vc_arm", "covparm", paste("Residual", g), s2[[g]])
put("vc_arm", f, diag(s2[as.character(d$arm)]))

cs_fit <- function(var) {
  d$grp <- d[[var]]
  lme(y ~ day, data = d, random = list(id = pdDiag(as.formula(paste("~ 0 +", var)))),
      weights = varIdent(form = as.formula(paste("~ 1 |", var))), method = "REML", control = ctl)
}
for (var in c("arm", "clinic")) {
  m <- paste0("cs_", var)
  f <- cs_fit(var)
  s2 <- level_variances(f, var)
  tau <- as.numeric(VarCorr(f)[paste0(var, levels(d[[var]])), "Variance"])
  names(tau) <- levels(d[[var]])
  for (g in names(s2)) {
    add(m, "covparm", paste("Variance", g), s2[[g]])
    add(m, "covparm", paste("CS", g), tau[[g]])
  }
  lev <- as.character(d[[var]])
  V <- same(d$id) * same(lev) * outer(lev, lev, function(a, b) tau[a]) + diag(s2[lev])
  put(m, f, V)
}

f <- lme(y ~ day, data = d, random = ~ 1 | id, weights = varIdent(form = ~ 1 | arm), method = "REML", control = ctl)
s2 <- level_variances(f, "arm")
tau <- as.numeric(VarCorr(f)["(Intercept)", "Variance"])
add("int_arm", "covparm", "Intercept", tau)
for (g in names(s2)) add("int_arm", "covparm", paste("Residual", g), s2[[g]])
put("int_arm", f, same(d$id) * tau + diag(s2[as.character(d$arm)]))
write_reference("peltrax_group_residual_reference.csv")
