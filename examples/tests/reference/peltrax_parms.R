# Reference values of the PARMS examples of PELTRAX on the dyestuff data
# (Yield = intercept, random intercept by Batch, REML):
#  - the restricted criterion with one variance held and the other optimised;
#  - the criterion, intercept and its standard error at given variances;
#  - the restricted criterion minimised within bounds on the variances;
#  - the criterion with the residual variance profiled (lme4's deviance
#    function) at the points of a candidate grid.
# Run from the repository root: Rscript examples/tests/reference/peltrax_parms.R
suppressMessages(library(lme4))
source("examples/tests/reference/korvel_likelihood.R")
data_dir <- Sys.getenv("OVR_SHARED_DATA", "../shared/data")
dye <- read.csv(file.path(data_dir, "dyestuff.csv"))
dye$Batch <- factor(dye$Batch)
X <- matrix(1, nrow(dye), 1)
y <- dye$Yield
groups <- split(seq_along(y), dye$Batch)
Vfun <- function(theta, g) theta[1] * matrix(1, length(g), length(g)) + theta[2] * diag(length(g))
f <- criterion(X, y, groups, Vfun, reml = TRUE)
# Intercept and its standard error at the variances theta.
gls <- function(theta) {
  A <- 0; b <- 0
  for (g in groups) {
    Vi <- solve(Vfun(theta, g))
    A <- A + t(X[g, , drop = FALSE]) %*% Vi %*% X[g, , drop = FALSE]
    b <- b + t(X[g, , drop = FALSE]) %*% Vi %*% y[g]
  }
  c(solve(A, b), sqrt(1 / A))
}
rows <- list()
add <- function(case, batch, residual) {
  th <- c(batch, residual)
  e <- gls(th)
  rows[[length(rows) + 1]] <<- data.frame(case = case, batch = batch, residual = residual,
                                          criterion = f(th), intercept = e[1], stderr = e[2])
}
# The unrestricted optimum (lme4) for a check of the criterion's constant.
m <- lmer(Yield ~ 1 + (1 | Batch), dye, REML = TRUE)
vc <- as.data.frame(VarCorr(m))$vcov
stopifnot(abs(f(vc) - REMLcrit(m)) < 1e-6)
add("free", vc[1], vc[2])
# Residual variance held at 3000: the batch variance optimised.
o <- optimize(function(b) f(c(b, 3000)), c(0, 20000), tol = 1e-12)
add("hold_residual", o$minimum, 3000)
# Batch variance held at 1000: the residual variance optimised.
o <- optimize(function(r) f(c(1000, r)), c(100, 20000), tol = 1e-12)
add("hold_batch", 1000, o$minimum)
# Bounds without starting values bound the variances themselves: the batch
# variance at most 1000, or the residual variance at least 3000; both
# variances optimised on the restricted criterion within the box.
box <- function(lower, upper) {
  o <- optim(c(800, 2800), f, method = "L-BFGS-B", lower = lower, upper = upper,
             control = list(factr = 1, pgtol = 0, parscale = c(1000, 1000)))
  o$par
}
b <- box(c(0, 1e-8), c(1000, Inf))
add("bound_batch", b[1], b[2])
b <- box(c(0, 3000), c(Inf, Inf))
add("bound_residual", b[1], b[2])
# No iterations: everything at the values given.
add("noiter", 1000, 3000)
# A candidate grid, criterion with the residual variance profiled: lme4's
# deviance function at the relative standard deviation sqrt(batch/residual).
dev <- getME(m, "devfun")
for (b in c(500, 1500)) for (r in c(2000, 3000, 4000)) {
  th <- c(b, r)
  rows[[length(rows) + 1]] <- data.frame(case = "grid_profiled", batch = b, residual = r,
                                         criterion = dev(sqrt(b / r)), intercept = NA, stderr = NA)
  rows[[length(rows) + 1]] <- data.frame(case = "grid_held", batch = b, residual = r,
                                         criterion = f(th), intercept = NA, stderr = NA)
}
out <- do.call(rbind, rows)
write.csv(out, "examples/tests/reference/peltrax_parms.csv", row.names = FALSE)
print(format(out, digits = 12))
