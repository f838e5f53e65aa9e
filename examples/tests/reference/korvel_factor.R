# Reference values of the factor-analytic structures, each the REML optimum
# of -2 log restricted likelihood (with its constant) written out directly:
#   orthodont_fa0    REPEATED FA0(4): V_i = L L', L lower triangular 4 x 4,
#                    the unstructured V_i of gls(corSymm + varIdent) polished,
#                    L its Cholesky factor (positive diagonal)
#   orthodont_fa     REPEATED FA(1): V_i = l l' + diag(d), optimised over l, d
#   orthodont_fa1    REPEATED FA1(1): V_i = l l' + d I, optimised over l, d
#   sleepstudy_fa0   RANDOM intercept Days, FA0(2): G = L L' with the
#                    residual variance; lme4's G factored
# The sign of a factor is not identified: the first loading is taken >= 0.
# Loadings are written by rows of the lower-trapezoidal loading matrix.
#   Rscript examples/tests/reference/korvel_factor.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages({ library(nlme); library(lme4) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))  # criterion, polish

design <- orthodont_design(data_dir)
orth <- design$data; X <- design$X; y <- design$y; groups <- design$groups
f_of <- function(Vfun) criterion(X, y, groups, function(t, g) Vfun(t))

rows <- list()
put <- function(model, m2rll, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model,
    quantity = c("m2rll", rep("covparm", length(names))), name = c("", names),
    value = format(c(m2rll, par), digits = 17))
}
lower <- which(lower.tri(diag(4), diag = TRUE), arr.ind = TRUE)
lower <- lower[order(lower[, 1], lower[, 2]), ]
fa_names <- function(rows, cols) sprintf("FA(%d,%d)", rows, cols)

# FA0(4) = UN: polish the unstructured matrix, then factor it.
ctl <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
fit <- gls(distance ~ age * Sex, orth, correlation = corSymm(form = ~ 1 | Subject),
           weights = varIdent(form = ~ 1 | factor(age)), control = ctl)
V <- getVarCov(fit)
unpack <- function(t) { M <- matrix(0, 4, 4); M[lower] <- t; M[lower[, 2:1]] <- t; M }
f <- f_of(unpack)
un <- polish(f, V[lower])
L <- t(chol(unpack(un)))
put("orthodont_fa0", f(un), L[lower], fa_names(lower[, 1], lower[, 2]))

# FA(1): d1..d4, then the loadings l1..l4.
f <- f_of(function(t) tcrossprod(t[5:8]) + diag(t[1:4]))
start <- c(diag(unpack(un)) / 2, sqrt(diag(unpack(un)) / 2))
par <- polish(f, start)
par[5:8] <- par[5:8] * sign(par[5])
put("orthodont_fa", f(par), par, c(sprintf("FA(%d)", 1:4), fa_names(1:4, 1)))

# FA1(1): one d, then the loadings.
f <- f_of(function(t) tcrossprod(t[2:5]) + diag(t[1], 4))
par <- polish(f, c(mean(diag(unpack(un))) / 2, sqrt(diag(unpack(un)) / 2)))
par[2:5] <- par[2:5] * sign(par[2])
put("orthodont_fa1", f(par), par, c("FA(1)", fa_names(1:4, 1)))

# G-side FA0(2) on sleepstudy: lme4's fit of the unstructured G.
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
fit <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, control = tight)
G <- as.matrix(VarCorr(fit)$Subject)
L <- t(chol(G))
put("sleepstudy_fa0", REMLcrit(fit), c(L[1, 1], L[2, 1], L[2, 2], sigma(fit)^2),
    c("FA(1,1)", "FA(2,1)", "FA(2,2)", "Residual"))

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_factor.csv"), row.names = FALSE)
