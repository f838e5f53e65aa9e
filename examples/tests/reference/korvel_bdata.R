# Reference values of the BDATA= example: dyestuff, Yield = , random Batch,
# with given values b of the six Batch effects (dyestuff_effects.csv). The
# objective is -2 log restricted likelihood plus b'G^-1 b = sum b_j^2 / g;
# it is written out directly (korvel_likelihood.R), minimised from the lme4
# estimates and polished. Written: the criterion at the optimum (with the
# (n - p) log 2 pi constant), the two variances and the intercept.
#   Rscript examples/tests/reference/korvel_bdata.R examples/data examples/tests/reference
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
d <- read.csv(file.path(data_dir, "dyestuff.csv"))
b <- read.csv(file.path(data_dir, "dyestuff_effects.csv"))$Estimate
X <- matrix(1, nrow(d), 1)
groups <- split(seq_len(nrow(d)), d$Batch)
vfun <- function(t, g) {
  if (t[1] <= 0 || t[2] <= 0) return(diag(-1, length(g)))
  t[1] + diag(t[2], length(g))
}
reml <- criterion(X, d$Yield, groups, vfun, TRUE)
f <- function(t) if (t[1] <= 0) 1e10 else reml(t) + sum(b^2) / t[1]
m <- lmer(Yield ~ 1 + (1 | Batch), d, REML = TRUE)
vc <- as.data.frame(VarCorr(m))$vcov
par <- polish(f, vc)
beta <- local({
  A <- 0; r <- 0
  for (g in groups) {
    Vi <- solve(vfun(par, g))
    A <- A + sum(Vi); r <- r + sum(Vi %*% d$Yield[g])
  }
  r / A
})
out <- data.frame(model = "dyestuff_bdata",
                  quantity = c("m2rll", "covparm", "covparm", "fixed", "m2rll_without"),
                  name = c("", "Batch", "Residual", "Intercept", ""),
                  value = format(c(f(par), par, beta, reml(par)), digits = 17))
write.csv(out, file.path(out_dir, "korvel_bdata.csv"), row.names = FALSE)
print(out)
