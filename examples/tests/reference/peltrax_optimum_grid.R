# Reference optima of the fits of examples/tests/programs/optimum_grid.ovr
# and optimum_cases.ovr: -2 log L (ML) or -2 log restricted L (REML) at the
# optimum, and for some models the estimates there.
#
# Each covariance structure of a random intercept and slope either spans
# every 2 x 2 G (UN, CHOL, FA0(2), FA(1), FA1(1), CSH, ARH(1), TOEPH, UNR,
# ANTE(1), HF), or every diagonal G (VC, UN(1)), or every G with equal
# diagonal elements (CS, TOEP, AR(1)). The first two are fitted by lme4; the
# third is the lme4 deviance function minimised over the relative Cholesky
# factors with equal row lengths (a (1, cos t, sin t), t in [0, pi]), whose
# supremum may lie at correlation 1. Under pseudo-likelihood TOEP's G may be
# indefinite (below).
# R-side structures over the four ages of a subject are fitted by nlme's gls.
# Poisson fits by the Laplace approximation are glmmTMB's and glmer's.
#   Rscript examples/tests/reference/peltrax_optimum_grid.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages({
  library(lme4)
  library(nlme)
  library(glmmTMB)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"

rows <- list()
put <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                          value = format(value, digits = 17))
}

lmer_control <- lmerControl(optimizer = "nloptwrap", check.conv.singular = "ignore",
  optCtrl = list(ftol_abs = 1e-15, ftol_rel = 1e-15, xtol_abs = 1e-13, xtol_rel = 1e-13, maxeval = 1e5))
glmer_control <- glmerControl(optimizer = "nloptwrap", check.conv.singular = "ignore",
  optCtrl = list(ftol_abs = 1e-15, ftol_rel = 1e-15, xtol_abs = 1e-13, xtol_rel = 1e-13, maxeval = 1e5))

orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- factor(orth$Sex)
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"))
sleep$Subject <- factor(sleep$Subject)
counts <- read.csv(file.path(data_dir, "counts.csv"))
counts$s <- factor(counts$s)

# Equal diagonal elements of G: the profiled deviance over theta =
# a (1, cos t, sin t), a >= 0.
equal_diagonal <- function(formula, data, reml) {
  lf <- lFormula(formula, data = data, REML = reml)
  dev <- do.call(mkLmerDevfun, lf)
  f <- function(p) dev(abs(p[1]) * c(1, cos(p[2]), sin(p[2])))
  best <- Inf
  for (a in c(0.1, 0.5, 1, 2)) for (t in seq(0, pi, length.out = 13)) {
    o <- optim(c(a, t), f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
    o <- optim(o$par, f, method = "BFGS", control = list(reltol = 1e-16, maxit = 1000))
    if (o$value < best) best <- o$value
  }
  # The boundary t = 0 (correlation 1) and t = pi (correlation -1) alone.
  for (t in c(0, pi)) {
    o <- optimize(function(a) f(c(a, t)), c(0, 20), tol = 1e-14)
    if (o$objective < best) best <- o$objective
  }
  best
}

lmm_m2 <- function(m) -2 * as.numeric(logLik(m))

# TOEP's covariance is not bounded by its variance: under pseudo-likelihood
# (REML of a normal response) G = (v, c; c, v) may be indefinite as long as
# every subject's V = Z G Z' + s2 I is positive definite. The criterion
# written out and minimised over (v >= 0, c, log s2).
toep_reml <- function(fixed, data) {
  X <- model.matrix(fixed, data)
  y <- data$distance
  subj <- split(seq_len(nrow(data)), data$Subject)
  n <- nrow(X)
  p <- ncol(X)
  crit <- function(par) {
    if (par[1] < 0) return(1e10)
    G <- matrix(c(par[1], par[2], par[2], par[1]), 2)
    ld <- 0
    XVX <- matrix(0, p, p)
    XVy <- numeric(p)
    yVy <- 0
    for (i in subj) {
      Z <- cbind(1, data$age[i])
      ch <- tryCatch(chol(Z %*% G %*% t(Z) + diag(exp(par[3]), length(i))), error = function(e) NULL)
      if (is.null(ch)) return(1e10)
      ld <- ld + 2 * sum(log(diag(ch)))
      Xi <- backsolve(ch, X[i, , drop = FALSE], transpose = TRUE)
      yi <- backsolve(ch, y[i], transpose = TRUE)
      XVX <- XVX + crossprod(Xi)
      XVy <- XVy + crossprod(Xi, yi)
      yVy <- yVy + sum(yi^2)
    }
    b <- solve(XVX, XVy)
    ld + yVy - sum(XVy * b) + (n - p) * log(2 * pi) + as.numeric(determinant(XVX)$modulus)
  }
  best <- Inf
  for (v in c(0.05, 3)) for (c in c(0.02, 0.5)) {
    o <- optim(c(v, c, log(1.7)), crit, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 50000))
    o <- optim(o$par, crit, method = "Nelder-Mead", control = list(reltol = 1e-16, maxit = 50000))
    best <- min(best, o$value)
  }
  best
}

for (reml in c(TRUE, FALSE)) {
  tag <- if (reml) "reml" else "ml"
  for (model in c("add", "int")) {
    f_full <- if (model == "add") distance ~ age + Sex + (age | Subject) else distance ~ age * Sex + (age | Subject)
    f_diag <- if (model == "add") distance ~ age + Sex + (1 | Subject) + (0 + age | Subject) else
      distance ~ age * Sex + (1 | Subject) + (0 + age | Subject)
    full <- lmer(f_full, data = orth, REML = reml, control = lmer_control)
    G <- VarCorr(full)$Subject
    key <- paste0("orth_", model, "_", tag)
    put(key, "m2ll", "full", lmm_m2(full))
    put(key, "covparm", "G11", G[1, 1])
    put(key, "covparm", "G21", G[2, 1])
    put(key, "covparm", "G22", G[2, 2])
    put(key, "covparm", "Residual", sigma(full)^2)
    put(key, "m2ll", "diagonal", lmm_m2(lmer(f_diag, data = orth, REML = reml, control = lmer_control)))
    put(key, "m2ll", "equal", equal_diagonal(f_full, orth, reml))
    if (reml) put(key, "m2ll", "toep", toep_reml(if (model == "add") distance ~ age + Sex else distance ~ age * Sex, orth))
  }
  sl <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, REML = reml, control = lmer_control)
  put(paste0("sleep_", tag), "m2ll", "full", lmm_m2(sl))
}

# R-side structures over the four ages (REML).
orth$agec <- factor(orth$age)
orth$t <- as.integer(orth$agec)
rside <- function(correlation, weights) {
  m <- gls(distance ~ age + Sex, data = orth, correlation = correlation, weights = weights, method = "REML",
           control = glsControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 1000, maxIter = 1000))
  -2 * as.numeric(logLik(m))
}
het <- varIdent(form = ~ 1 | agec)
put("orth_rside_reml", "m2ll", "VC", rside(NULL, NULL))
put("orth_rside_reml", "m2ll", "UN(1)", rside(NULL, het))
put("orth_rside_reml", "m2ll", "CS", rside(corCompSymm(form = ~ 1 | Subject), NULL))
put("orth_rside_reml", "m2ll", "CSH", rside(corCompSymm(form = ~ 1 | Subject), het))
put("orth_rside_reml", "m2ll", "AR(1)", rside(corAR1(form = ~ t | Subject), NULL))
put("orth_rside_reml", "m2ll", "ARH(1)", rside(corAR1(form = ~ t | Subject), het))
put("orth_rside_reml", "m2ll", "TOEP", rside(corARMA(form = ~ t | Subject, p = 3), NULL))
put("orth_rside_reml", "m2ll", "TOEPH", rside(corARMA(form = ~ t | Subject, p = 3), het))
put("orth_rside_reml", "m2ll", "UN", rside(corSymm(form = ~ t | Subject), het))

# Poisson counts with a random intercept and slope per s (Laplace), by
# glmmTMB: glmer's Laplace deviance of these counts stands some 8e-4 above
# the one glmmTMB minimises, and its optimum with it.
tmb_control <- glmmTMBControl(optCtrl = list(rel.tol = 1e-14, x.tol = 1e-12, eval.max = 1e4, iter.max = 1e4))
tmb_m2 <- function(f) -2 * as.numeric(logLik(glmmTMB(f, data = counts, family = poisson, control = tmb_control)))
put("counts_laplace", "m2ll", "full", tmb_m2(y ~ x + (x | s)))
put("counts_laplace", "m2ll", "diagonal", tmb_m2(y ~ x + diag(x | s)))
put("counts_laplace", "m2ll", "intercept", tmb_m2(y ~ x + (1 | s)))

# grouseticks: two crossed random intercepts (Laplace), the intercept at the
# last YEAR as the reference level.
gt <- read.csv(file.path(data_dir, "grouseticks.csv"))
gt$YEAR <- factor(gt$YEAR)
gt$BROOD <- factor(gt$BROOD)
gt$LOCATION <- factor(gt$LOCATION)
contrasts(gt$YEAR) <- contr.treatment(levels(gt$YEAR), base = nlevels(gt$YEAR))
gm <- glmer(TICKS ~ YEAR + cHEIGHT + (1 | BROOD) + (1 | LOCATION), data = gt, family = poisson,
            control = glmer_control)
put("grouseticks_laplace", "m2ll", "", -2 * as.numeric(logLik(gm)))
gtmb <- glmmTMB(TICKS ~ YEAR + cHEIGHT + (1 | BROOD) + (1 | LOCATION), data = gt, family = poisson,
                control = tmb_control)
put("grouseticks_laplace", "m2ll", "glmmTMB", -2 * as.numeric(logLik(gtmb)))
put("grouseticks_laplace", "fixed", "Intercept", fixef(gm)[["(Intercept)"]])
put("grouseticks_laplace", "fixed", "cHEIGHT", fixef(gm)[["cHEIGHT"]])
vc <- VarCorr(gm)
put("grouseticks_laplace", "covparm", "BROOD", vc$BROOD[1, 1])
put("grouseticks_laplace", "covparm", "LOCATION", vc$LOCATION[1, 1])

write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_optimum_grid.csv"), row.names = FALSE, quote = TRUE)
