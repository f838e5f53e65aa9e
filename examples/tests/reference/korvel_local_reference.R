# Reference values of the LOCAL= variance functions of the REPEATED
# statement on orthodont (distance = age Sex age*Sex, by Subject): each the
# REML optimum of -2 log restricted likelihood written out directly (with
# its constant), polished from the nlme fit of the same model:
#   LOCAL=EXP(age)            var = s2 exp(t age)       gls/lme with varExp(form = ~ age), t = 2 delta
#   LOCAL=QUAD$(age)          var = s2 (1 + t age)^2    gls with varConstPower(form = ~ age, power fixed at 1):
#                                                       s2 (c + age)^2 = (s2 c^2)(1 + age / c)^2
# nlme's own -2 logLik is kept beside each as "m2rll_nlme".
#   Rscript examples/tests/reference/korvel_local_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))

orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
orth$Subject <- factor(orth$Subject, levels = unique(orth$Subject))
X <- model.matrix(~ age * Sex, orth)
y <- orth$distance
groups <- split(seq_along(y), orth$Subject)
rows <- list()
put <- function(model, fit, f, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("m2rll_nlme", "m2rll",
    rep("covparm", length(names))), name = c("", "", names),
    value = format(c(-2 * as.numeric(logLik(fit)), f(par), par), digits = 17))
}
gctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
lctl <- lmeControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)

# LOCAL=EXP(age) alone.
fit <- gls(distance ~ age * Sex, orth, weights = varExp(form = ~ age), control = gctl)
f <- criterion(X, y, groups, function(t, g) diag(t[1] * exp(t[2] * orth$age[g])))
delta <- coef(fit$modelStruct$varStruct, unconstrained = FALSE)
put("orthodont_local_exp", fit, f, polish(f, c(fit$sigma^2, 2 * delta)), c("Variance", "EXP age"))

# A random intercept and LOCAL=EXP(age).
fit <- lme(distance ~ age * Sex, orth, random = ~ 1 | Subject,
           weights = varExp(form = ~ age), control = lctl)
f <- criterion(X, y, groups, function(t, g) t[1] + diag(t[2] * exp(t[3] * orth$age[g])))
delta <- coef(fit$modelStruct$varStruct, unconstrained = FALSE)
put("orthodont_int_local_exp", fit, f,
    polish(f, c(as.numeric(VarCorr(fit)[1, 1]), fit$sigma^2, 2 * delta)),
    c("Intercept", "Variance", "EXP age"))

# LOCAL=QUAD$(age) alone.
fit <- gls(distance ~ age * Sex, orth,
           weights = varConstPower(form = ~ age, fixed = list(power = 1)), control = gctl)
f <- criterion(X, y, groups, function(t, g) diag(t[1] * (1 + t[2] * orth$age[g])^2))
const <- coef(fit$modelStruct$varStruct, unconstrained = FALSE)[["const"]]
put("orthodont_local_quad", fit, f, polish(f, c(fit$sigma^2 * const^2, 1 / const)),
    c("Variance", "QUAD age"))

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_local_reference.csv"), row.names = FALSE)
