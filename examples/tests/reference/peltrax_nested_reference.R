# Reference values for the PELTRAX example of two SUBJECT= effects nested in
# the subjects (examples/peltrax_nested.ovr): examples/data/field_rows.csv
# with a random intercept per block, per plot within a block and per row
# within a block (plots and rows crossed inside each block) by restricted
# maximum likelihood in lme4; and ("ar1cs") a random intercept per block
# with a residual covariance that adds AR(1) over the rows of each row
# within its block (in the order of the data) and compound symmetry over the
# plots within a block, on one unit diagonal, whose restricted likelihood is
# written out below and maximised by optim. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_nested_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R. "m2rll" is -2 times
# the restricted log likelihood, constants included.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "field_rows.csv"))
d$block <- factor(d$block)
d$plot <- factor(d$plot)
d$row <- factor(d$row)
f <- lmer(y ~ x + (1 | block) + (1 | block:plot) + (1 | block:row), data = d, REML = TRUE,
          control = lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-14)))
vc <- as.data.frame(VarCorr(f))
out <- data.frame(
  model = "nested",
  quantity = c("m2rll", "estimate", "estimate", "stderr", "stderr", "variance", "variance", "variance", "variance"),
  name = c("", "Intercept", "x", "Intercept", "x", "block", "plot", "row", "Residual"),
  value = c(REMLcrit(f), fixef(f), sqrt(diag(as.matrix(vcov(f)))),
            vc$vcov[vc$grp == "block"], vc$vcov[vc$grp == "block:plot"], vc$vcov[vc$grp == "block:row"],
            vc$vcov[vc$grp == "Residual"]))

# V = sb J_block + phi (I + rho^lag [same row, other rows] + theta [same plot]),
# reported as sb, rho, phi theta (the plots' covariance) and phi.
X <- cbind(1, d$x)
n <- nrow(d)
p <- ncol(X)
same <- function(f) outer(f, f, "==") * 1
row_level <- interaction(d$block, d$row)
position <- ave(seq_len(n), row_level, FUN = seq_along)
lag <- abs(outer(position, position, "-"))
V_of <- function(th) {
  th[1] * same(d$block) + th[2] * same(row_level) * th[3]^lag + th[4] * same(interaction(d$block, d$plot))
}
m2rll <- function(th) {
  ch <- tryCatch(chol(V_of(th)), error = function(e) NULL)
  if (is.null(ch) || th[2] <= 0 || abs(th[3]) >= 1) return(1e10)
  Vi <- chol2inv(ch)
  XVX <- t(X) %*% Vi %*% X
  r <- d$y - X %*% solve(XVX, t(X) %*% Vi %*% d$y)
  (n - p) * log(2 * pi) + 2 * sum(log(diag(ch))) + determinant(XVX)$modulus[1] + drop(t(r) %*% Vi %*% r)
}
o <- optim(c(1.8, 1.1, 0.6, 0.4), m2rll, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
o <- optim(o$par, m2rll, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
Vi <- solve(V_of(o$par))
C <- solve(t(X) %*% Vi %*% X)
b <- C %*% t(X) %*% Vi %*% d$y
out <- rbind(out, data.frame(
  model = "ar1cs",
  quantity = c("m2rll", "estimate", "estimate", "stderr", "stderr", "variance", "variance", "variance", "variance"),
  name = c("", "Intercept", "x", "Intercept", "x", "block", "rho", "plot", "Residual"),
  value = c(o$value, b, sqrt(diag(C)), o$par[1], o$par[3], o$par[4], o$par[2])))
out$value <- sprintf("%.15g", out$value)
write.csv(out, file.path(out_dir, "peltrax_nested_reference.csv"), row.names = FALSE)
