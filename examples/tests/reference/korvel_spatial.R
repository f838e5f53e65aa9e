# Reference values of the spatial-structure example tests: REPEATED
# SP(POW), SP(EXP) and SP(GAU) in Days by Subject on the unbalanced sleep
# study (Reaction = Days), by REML and ML. Each optimum is that of -2 log
# (restricted) likelihood written out directly (with its constant), started
# from and polished after the nlme fit of the same model:
#   SP(POW)  gls(correlation = corCAR1(form = ~ Days | Subject))   rho^d
#   SP(EXP)  gls(correlation = corExp(form = ~ Days | Subject))    exp(-d / range)
#   SP(GAU)  gls(correlation = corGaus(form = ~ Days | Subject))   exp(-(d / range)^2)
# The fixed effects at the optimum are written too; nlme's own -2 logLik is
# kept beside each as "m2ll_nlme" (REML: it carries log|X'X| besides).
#   Rscript examples/tests/reference/korvel_spatial.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))

d <- read.csv(file.path(data_dir, "sleepstudy_unbalanced.csv"), colClasses = c(Subject = "character"))
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
X <- model.matrix(~ Days, d)
y <- d$Reaction
groups <- split(seq_along(y), d$Subject)
beta_at <- function(corr, theta) {
  A <- 0; b <- 0
  for (g in groups) {
    t <- d$Days[g]
    Vi <- solve(theta[2] * corr(abs(outer(t, t, "-")), theta[1]))
    A <- A + t(X[g, , drop = FALSE]) %*% Vi %*% X[g, , drop = FALSE]
    b <- b + t(X[g, , drop = FALSE]) %*% Vi %*% y[g]
  }
  as.numeric(solve(A, b))
}
ctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
kinds <- list(
  pow = list(cor = function() corCAR1(form = ~ Days | Subject), label = "SP(POW)",
             corr = function(dd, r) r^dd),
  exp = list(cor = function() corExp(form = ~ Days | Subject), label = "SP(EXP)",
             corr = function(dd, r) exp(-dd / r)),
  gau = list(cor = function() corGaus(form = ~ Days | Subject), label = "SP(GAU)",
             corr = function(dd, r) exp(-(dd / r)^2)))
rows <- list()
for (kind in names(kinds)) for (method in c("REML", "ML")) {
  k <- kinds[[kind]]
  fit <- gls(Reaction ~ Days, d, correlation = k$cor(), method = method, control = ctl)
  f <- criterion(X, y, groups, function(t, g) {
    if (t[2] <= 0) return(diag(-1, length(g)))
    t[2] * k$corr(abs(outer(d$Days[g], d$Days[g], "-")), t[1])
  }, method == "REML")
  start <- c(coef(fit$modelStruct$corStruct, unconstrained = FALSE), fit$sigma^2)
  par <- polish(f, start)
  model <- paste0("sleep_sp_", kind, "_", tolower(method))
  rows[[length(rows) + 1]] <- data.frame(model = model,
    quantity = c("m2ll_nlme", "m2ll", "covparm", "covparm", "fixed", "fixed"),
    name = c("", "", k$label, "Residual", "Intercept", "Days"),
    value = format(c(-2 * as.numeric(logLik(fit)), f(par), par, beta_at(k$corr, par)), digits = 17))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_spatial.csv"), row.names = FALSE)

# The data of the missing-coordinate test: the whole sleep study with Place
# = Days on the rows of the unbalanced study and missing (".") elsewhere.
full <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
kept <- paste(full$Subject, full$Days, full$Reaction) %in%
  paste(d$Subject, d$Days, d$Reaction)
full$Place <- ifelse(kept, full$Days, NA)
write.csv(full, file.path(data_dir, "sleepstudy_places.csv"), row.names = FALSE, na = ".")
