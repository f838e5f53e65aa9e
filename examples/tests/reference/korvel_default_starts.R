# Reference values of the REPEATED structures fitted from their default
# starting values: the REML optimum of -2 log restricted likelihood (with
# its constant) on orthodont, distance = age Sex age*Sex, blocks of the four
# ages of a subject.
#   orthodont_hf     HF: V(i,j) = (s_i + s_j) / 2 - lambda, V(i,i) = s_i
#   orthodont_ante1  ANTE(1): V(i,j) = sqrt(s_i s_j) prod_{k=i}^{j-1} rho_k
#   orthodont_toeph  TOEPH: V(i,j) = sqrt(s_i s_j) rho_{|i-j|}
#   orthodont_armah  ARMAH(1,1): V(i,j) = sqrt(s_i s_j) gamma rho^{|i-j|-1}
#   orthodont_arma   ARMA(1,1): V(i,j) = s gamma rho^{|i-j|-1}, also from
#                    gls(corARMA(p = 1, q = 1)) for the -2RLL
# Each written-out criterion is minimised with optim and polished by Newton
# steps on numerical derivatives; the gls value checks the ARMA(1,1) one.
#   Rscript examples/tests/reference/korvel_default_starts.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))  # criterion, polish

design <- orthodont_design(data_dir)
orth <- design$data; X <- design$X; y <- design$y; groups <- design$groups
# Trial points of the search where V is not usable count as very bad.
f_of <- function(Vfun) {
  f <- criterion(X, y, groups, function(t, g) Vfun(t))
  function(t) { v <- tryCatch(f(t), error = function(e) 1e10); if (is.finite(v)) v else 1e10 }
}
lag <- abs(outer(1:4, 1:4, "-"))
root <- function(s) sqrt(outer(s, s))

rows <- list()
put <- function(model, m2rll, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model,
    quantity = c("m2rll", rep("covparm", length(names))), name = c("", names),
    value = format(c(m2rll, par), digits = 17))
}
var_start <- tapply(residuals(lm(distance ~ age * Sex, orth)), orth$age, var)

hf <- function(t) { V <- outer(t[1:4], t[1:4], "+") / 2 - t[5]; diag(V) <- t[1:4]; V }
f <- f_of(hf)
par <- polish(f, c(var_start, mean(var_start) / 2))
put("orthodont_hf", f(par), par, c(sprintf("Var(%d)", 1:4), "HF"))

ante <- function(t) {
  V <- diag(t[1:4])
  for (i in 1:3) for (j in (i + 1):4) V[i, j] <- V[j, i] <- sqrt(t[i] * t[j]) * prod(t[4 + i:(j - 1)])
  V
}
f <- f_of(ante)
par <- polish(f, c(var_start, 0.5, 0.5, 0.5))
put("orthodont_ante1", f(par), par, c(sprintf("Var(%d)", 1:4), sprintf("Rho(%d)", 1:3)))

toeph <- function(t) { R <- matrix(c(1, t[5:7])[lag + 1], 4); R * root(t[1:4]) }
f <- f_of(toeph)
par <- polish(f, c(var_start, 0.5, 0.4, 0.3))
put("orthodont_toeph", f(par), par, c(sprintf("Var(%d)", 1:4), sprintf("TOEPH(%d)", 1:3)))

arma_corr <- function(rho, gamma) { R <- gamma * rho^pmax(lag - 1, 0); diag(R) <- 1; R }
f <- f_of(function(t) arma_corr(t[5], t[6]) * root(t[1:4]))
par <- polish(f, c(var_start, 0.5, 0.5))
put("orthodont_armah", f(par), par, c(sprintf("Var(%d)", 1:4), "RHO", "GAMMA"))

f <- f_of(function(t) t[1] * arma_corr(t[2], t[3]))
par <- polish(f, c(mean(var_start), 0.5, 0.5))
gls_fit <- gls(distance ~ age * Sex, orth, correlation = corARMA(form = ~ 1 | Subject, p = 1, q = 1),
               control = glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500))
gls_m2rll <- -2 * as.numeric(logLik(gls_fit))
stopifnot(abs(gls_m2rll - f(par)) < 1e-4)
# In the order of the CovParms table: the correlations, then the variance.
put("orthodont_arma", f(par), par[c(2, 3, 1)], c("Rho", "Gamma", "Variance"))

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_default_starts.csv"), row.names = FALSE)
