# Reference values of the covariance-structure example tests: REPEATED
# structures on orthodont (distance = age Sex age*Sex, by Subject), each the
# REML optimum of -2 log restricted likelihood written out directly (with its
# constant) and polished from the nlme fit of the same model:
#   ARH(1)  gls(correlation = corAR1, weights = varIdent by age)
#   CSH     gls(correlation = corCompSymm, weights = varIdent by age)
#   TOEP    gls(correlation = corARMA(p = 3)): every 4 x 4 stationary
#           correlation is an AR(3) one (partial autocorrelations in (-1, 1))
# and the standard errors of the CS parameters (gls with corCompSymm).
# nlme's own -2 logLik is kept beside each as "m2rll_nlme".
#   Rscript examples/tests/reference/korvel_structures.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))  # polish

orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
orth$Subject <- factor(orth$Subject, levels = unique(orth$Subject))
orth$time <- factor(orth$age)
X <- model.matrix(~ age * Sex, orth)
y <- orth$distance
groups <- split(seq_along(y), orth$Subject)
criterion <- function(Vfun) function(theta) {
  V <- Vfun(theta)
  ch <- tryCatch(chol(V), error = function(e) NULL)
  if (is.null(ch)) return(1e10)
  ld <- 0; A <- 0; b <- 0; c <- 0
  for (g in groups) {
    Xi <- backsolve(ch, X[g, , drop = FALSE], transpose = TRUE)
    yi <- backsolve(ch, y[g], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(ch)))
    A <- A + crossprod(Xi); b <- b + crossprod(Xi, yi); c <- c + sum(yi^2)
  }
  ld + as.numeric(determinant(A)$modulus) + c - sum(b * solve(A, b)) +
    (length(y) - ncol(X)) * log(2 * pi)
}
rows <- list()
put <- function(model, fit, f, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("m2rll_nlme", "m2rll",
    rep("covparm", length(names))), name = c("", "", names),
    value = format(c(-2 * as.numeric(logLik(fit)), f(par), par), digits = 17))
}
ctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
sd_of <- function(fit) fit$sigma * c(1, coef(fit$modelStruct$varStruct, unconstrained = FALSE))
het <- function(corr) function(t) { s <- sqrt(t[1:4]); outer(s, s) * corr(t[5]) }

fit <- gls(distance ~ age * Sex, orth, correlation = corAR1(form = ~ 1 | Subject),
           weights = varIdent(form = ~ 1 | time), control = ctl)
f <- criterion(het(function(r) if (abs(r) >= 1) diag(-1, 4) else r^abs(outer(1:4, 1:4, "-"))))
put("orthodont_arh1", fit, f,
    polish(f, c(sd_of(fit)^2, coef(fit$modelStruct$corStruct, unconstrained = FALSE))),
    c("Var(1)", "Var(2)", "Var(3)", "Var(4)", "ARH(1)"))

fit <- gls(distance ~ age * Sex, orth, correlation = corCompSymm(form = ~ 1 | Subject),
           weights = varIdent(form = ~ 1 | time), control = ctl)
f <- criterion(het(function(r) if (abs(r) >= 1) diag(-1, 4) else r + diag(1 - r, 4)))
put("orthodont_csh", fit, f,
    polish(f, c(sd_of(fit)^2, coef(fit$modelStruct$corStruct, unconstrained = FALSE))),
    c("Var(1)", "Var(2)", "Var(3)", "Var(4)", "CSH"))

fit <- gls(distance ~ age * Sex, orth, correlation = corARMA(form = ~ 1 | Subject, p = 3),
           control = ctl)
f <- criterion(function(t) toeplitz(c(t[4], t[1:3])))
start <- fit$sigma^2 * corMatrix(fit$modelStruct$corStruct)[[1]][1, 2:4]
put("orthodont_toep", fit, f, polish(f, c(start, fit$sigma^2)),
    c("TOEP(2)", "TOEP(3)", "TOEP(4)", "Residual"))

# COVTEST: the standard errors of CS and the residual variance, from the
# asymptotic covariance 2 H^-1 of the parameters (H the Hessian of the
# criterion at the optimum, by Richardson-extrapolated differences).
fit <- gls(distance ~ age * Sex, orth, correlation = corCompSymm(form = ~ 1 | Subject),
           control = ctl)
f <- criterion(function(t) t[1] + diag(t[2], 4))
rho <- coef(fit$modelStruct$corStruct, unconstrained = FALSE)
par <- polish(f, c(rho * fit$sigma^2, (1 - rho) * fit$sigma^2))
se <- sqrt(diag(2 * solve(numDeriv::hessian(f, par))))
rows[[length(rows) + 1]] <- data.frame(model = "orthodont_cs", quantity = "stderr",
  name = c("CS", "Residual"), value = format(se, digits = 17))

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_structures.csv"), row.names = FALSE)
