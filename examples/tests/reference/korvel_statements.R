# Reference values of the KORVEL statement options that change the model:
# REPEATED LOCAL, LOCALW and NONLOCALW, RANDOM GDATA= with and without
# RATIOS, REPEATED SSCP, and nested SUBJECT= effects. Each the REML (or ML)
# optimum of -2 log restricted likelihood written out directly (with its
# constant), or a closed form:
#   AR(1) + LOCAL          R = v AR(rho) + r I        (pos = 1..4 by age)
#   the same with WEIGHT age: LOCAL    R = W^-1/2 (v AR(rho) + r I) W^-1/2
#                             LOCALW   R = v AR(rho) + r W^-1
#                             NONLOCALW R = W^-1/2 v AR(rho) W^-1/2 + r I
#   LOCALW                 R = a I + s W^-1
#   AR(1) + NONLOCALW      R = W^-1/2 (v AR(rho)) W^-1/2 + s I   (rows in data order)
#   GDATA= 2 I             V = 2 Z Z' + s I; with RATIOS V = s (2 Z Z' + I)
#   SSCP                   crossprod(E) / (27 - r), E the 27 x 4 OLS residuals; r = 0 for ML,
#                          for REML the rank of the columns of effects constant within a
#                          subject (Intercept and Sex: 2)
#   nested subjects        lme4 y ~ x + (1 | block) + (1 | block:plot)
#   random intercept       V = t1 + t2 I by Subject; held: t1 = 4; none: V = s I
#   Rscript examples/tests/reference/korvel_statements.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
rows <- list()
put <- function(model, m2rll, par, names) {
  keep <- !is.na(c(m2rll, par))
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("m2rll", rep("covparm", length(par)))[keep],
    name = c("", names)[keep], value = trimws(format(c(m2rll, par), digits = 17))[keep])
}
ar <- function(r, p) r^abs(outer(p, p, "-"))

# orthodont: AR(1) over the four ages plus a variance of R's own.
d <- orthodont_design(data_dir)
pos <- (d$data$age - 6) / 2
f <- criterion(d$X, d$y, d$groups, function(t, g) t[1] * ar(t[2], pos[g]) + diag(t[3], length(g)))
p <- polish(f, c(3.5, 0.9, 1.7))
put("orthodont_ar1_local", f(p), p, c("Variance", "AR(1)", "Residual"))
# The same with WEIGHT age: the weights outside both terms (LOCAL), on the
# residual term alone (LOCALW), on the AR(1) term alone (NONLOCALW). Without
# WEIGHT all three are the model above.
w <- d$data$age
for (k in list(list("orthodont_ar1_local_weighted", function(t, g) {
                      s <- 1 / sqrt(w[g]); (t[1] * ar(t[2], pos[g]) + diag(t[3], length(g))) * outer(s, s) },
                    c(40, 0.94, 17.5)),
               list("orthodont_ar1_localw_weighted", function(t, g) t[1] * ar(t[2], pos[g]) + diag(t[3] / w[g]),
                    c(3.6, 0.97, 18.2)),
               list("orthodont_ar1_nonlocalw_weighted", function(t, g) {
                      s <- 1 / sqrt(w[g]); t[1] * ar(t[2], pos[g]) * outer(s, s) + diag(t[3], length(g)) },
                    c(38.5, 0.94, 1.6)))) {
  f <- criterion(d$X, d$y, d$groups, k[[2]])
  p <- polish(f, k[[3]])
  put(k[[1]], f(p), p, c("Variance", "AR(1)", "Residual"))
}

# A random intercept by Subject, free and with its variance held at 4 (the
# residual variance a parameter beside it either way); and no covariance
# structure at all (every observation a subject of its own).
f <- criterion(d$X, d$y, d$groups, function(t, g) t[1] + diag(t[2], length(g)))
p <- polish(f, c(3.3, 1.9))
put("orthodont_int", f(p), p, c("Intercept", "Residual"))
f <- criterion(d$X, d$y, d$groups, function(t, g) 4 + diag(t[1], length(g)))
o <- optimize(f, c(0.5, 10), tol = 1e-12)
put("orthodont_int_hold", o$objective, c(4, o$minimum), c("Intercept", "Residual"))
f <- criterion(d$X, d$y, as.list(seq_along(d$y)), function(t, g) diag(t[1], length(g)))
o <- optimize(f, c(0.5, 20), tol = 1e-12)
put("orthodont_ols", o$objective, o$minimum, "Residual")

# A random intercept beside LOCAL=EXP(age) on distance = age Sex: nlme's varExp
# coefficient is half the exponent's.
fit <- nlme::lme(distance ~ age + Sex, d$data, random = ~ 1 | Subject,
                 weights = nlme::varExp(form = ~ age),
                 control = nlme::lmeControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500))
X <- model.matrix(~ age + Sex, d$data)
f <- criterion(X, d$y, d$groups, function(t, g) t[1] + diag(t[3] * exp(t[2] * d$data$age[g])))
p <- polish(f, c(as.numeric(nlme::VarCorr(fit)[1, 1]), 2 * coef(fit$modelStruct$varStruct, unconstrained = FALSE),
                 fit$sigma^2))
put("orthodont_int_local_exp", f(p), p, c("Intercept", "EXP age", "Residual"))

# SSCP: the OLS residuals' crossproducts over the 27 subjects.
e <- matrix(residuals(lm(distance ~ age * Sex, d$data)), ncol = 4, byrow = TRUE)
for (m in c("reml", "ml")) {
  un <- crossprod(e) / (nrow(e) - if (m == "reml") 2 else 0)
  low <- which(lower.tri(un, diag = TRUE), arr.ind = TRUE)
  low <- low[order(low[, 1], low[, 2]), ]
  put(paste0("orthodont_sscp_", m), NA, un[low], sprintf("UN(%d,%d)", low[, 1], low[, 2]))
}

# freqweights: weights in R's own variance and outside it.
fw <- read.csv(file.path(data_dir, "freqweights.csv"))
fw$trt <- relevel(factor(fw$trt), ref = "b")
X <- model.matrix(~ x + trt, fw); y <- fw$y; w <- fw$w
groups <- split(seq_along(y), factor(fw$id, levels = unique(fw$id)))
f <- criterion(X, y, groups, function(t, g) diag(t[1], length(g)) + diag(t[2] / w[g], length(g)))
p <- polish(f, c(2.6, 1.1))
put("freqweights_localw", f(p), p, c("Variance", "Residual"))
f <- criterion(X, y, groups, function(t, g) {
  s <- 1 / sqrt(w[g]); t[1] * outer(s, s) * ar(t[2], seq_along(g)) + diag(t[3], length(g)) })
p <- polish(f, c(2.15, 0.93, 2.03))
put("freqweights_ar1_nonlocalw", f(p), p, c("Variance", "AR(1)", "Residual"))

# dyestuff: G = 2 I read from GDATA=, as it stands and as ratios.
dy <- read.csv(file.path(data_dir, "dyestuff.csv"))
X <- matrix(1, nrow(dy), 1); y <- dy$Yield; groups <- split(seq_along(y), dy$Batch)
f <- criterion(X, y, groups, function(t, g) 2 + diag(t[1], length(g)))
o <- optimize(f, c(100, 20000), tol = 1e-12)
put("dyestuff_gdata", o$objective, o$minimum, "Residual")
f <- criterion(X, y, groups, function(t, g) t[1] * (2 + diag(1, length(g))))
o <- optimize(f, c(100, 20000), tol = 1e-12)
put("dyestuff_gdata_ratios", o$objective, o$minimum, "Residual")

# nested: a block intercept and a plot-within-block intercept.
ne <- read.csv(file.path(data_dir, "nested.csv"))
fit <- lmer(y ~ x + (1 | block) + (1 | block:plot), ne, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
vc <- as.data.frame(VarCorr(fit))
put("nested_subjects", -2 * as.numeric(logLik(fit)),
    c(vc$vcov[vc$grp == "block"], vc$vcov[vc$grp == "block:plot"], sigma(fit)^2),
    c("Intercept block", "Intercept plot(block)", "Residual"))

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_statements.csv"), row.names = FALSE)
