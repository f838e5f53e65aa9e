# Reference values of the PARMS search tests: -2 log restricted likelihood
# (with its constant) of the sleep study (Reaction = Days, random intercept
# and Days slope by Subject, variance components) at every point of a grid
# of (Intercept, Days, Residual) variances, computed directly from
# V_i = Z_i diag(a, d) Z_i' + e I, at the ratios of the point with the
# residual variance profiled out (and the factor that scales the point to
# the profiled one), and at the point itself (NOPROFILE); and a banded unstructured R (TYPE=UN(2))
# on orthodont (distance = age Sex age*Sex by Subject): the REML and ML
# optima of the criterion with the elements beyond the first off-diagonal
# fixed at 0, polished by Newton steps; and a banded G (RANDOM TYPE=UN(1),
# lme's pdDiag).
#   Rscript examples/tests/reference/korvel_parms_grid.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))

rows <- list()
put <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                          value = format(value, digits = 17))

sl <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
X <- model.matrix(~ Days, sl)
groups <- split(seq_len(nrow(sl)), factor(sl$Subject, levels = unique(sl$Subject)))
f <- criterion(X, sl$Reaction, groups, function(t, g) {
  Z <- X[g, , drop = FALSE]
  Z %*% diag(t[1:2]) %*% t(Z) + diag(t[3], length(g))
})
grid <- expand.grid(Residual = c(600, 700), Days = c(20, 35), Intercept = c(400, 600, 800))
# Each point gives the ratios to the residual variance, which is profiled
# out: the criterion there and the factor that scales the point to it.
for (i in seq_len(nrow(grid))) {
  t <- c(grid$Intercept[i], grid$Days[i], grid$Residual[i])
  pr <- profiled(f, t)
  put("sleepstudy_grid", "m2rll", paste(t, collapse = " "), pr[["value"]])
  put("sleepstudy_grid", "scale", paste(t, collapse = " "), pr[["scale"]])
  put("sleepstudy_grid", "given", paste(t, collapse = " "), f(t))
}

orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
X <- model.matrix(~ age * Sex, orth)
groups <- split(seq_len(nrow(orth)), factor(orth$Subject, levels = unique(orth$Subject)))
band <- function(t, g) {  # packed (1,1) (2,1) (2,2) (3,2) (3,3) (4,3) (4,4)
  V <- diag(t[c(1, 3, 5, 7)])
  V[2, 1] <- V[1, 2] <- t[2]; V[3, 2] <- V[2, 3] <- t[4]; V[4, 3] <- V[3, 4] <- t[6]
  V
}
names <- c("UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,2)", "UN(3,3)", "UN(4,3)", "UN(4,4)")
for (reml in c(TRUE, FALSE)) {
  f <- criterion(X, orth$distance, groups, band, reml)
  par <- polish(f, c(5, 2.5, 5, 2.5, 5, 2.5, 5))
  model <- if (reml) "orthodont_un2_reml" else "orthodont_un2_ml"
  put(model, "m2ll", "", f(par))
  for (k in seq_along(names)) put(model, "covparm", names[k], par[k])
}

# A banded G: RANDOM intercept age / TYPE=UN(1) is a diagonal G, as lme's
# pdDiag; the REML optimum polished on the criterion written out directly.
suppressPackageStartupMessages(library(nlme))
fit <- lme(distance ~ age * Sex, orth, random = list(Subject = pdDiag(~ age)), method = "REML",
           control = lmeControl(tolerance = 1e-12, msTol = 1e-14, maxIter = 500, msMaxIter = 500))
Z <- cbind(1, orth$age)
f <- criterion(X, orth$distance, groups, function(t, g)
  Z[g, ] %*% diag(t[1:2]) %*% t(Z[g, ]) + diag(t[3], length(g)))
vc <- as.numeric(VarCorr(fit)[, "Variance"])
par <- polish(f, vc)
put("orthodont_gband", "m2ll_nlme", "", -2 * as.numeric(logLik(fit)))
put("orthodont_gband", "m2ll", "", f(par))
for (k in 1:3) put("orthodont_gband", "covparm", c("UN(1,1)", "UN(2,2)", "Residual")[k], par[k])
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_parms_grid.csv"), row.names = FALSE)
