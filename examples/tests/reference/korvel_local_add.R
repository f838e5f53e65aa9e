# Reference values of REPEATED LOCAL=ADD: orthodont, distance = age Sex, each
# row's variance s + t age (no correlation between rows). The REML optimum of
# -2 log restricted likelihood written out directly (with its constant);
# KORVEL reports t as "ADD age" and s as "Residual".
#   Rscript examples/tests/reference/korvel_local_add.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
d <- orthodont_design(data_dir)
X <- model.matrix(~ age + Sex, d$data)
rows <- as.list(seq_along(d$y))
f <- criterion(X, d$y, rows, function(t, g) matrix(t[2] + t[1] * d$data$age[g], 1, 1))
p <- polish(f, c(0.05, 4))
# The optimum is flat along t: Newton steps on t scaled by 100 settle it.
h <- function(u) f(c(u[1] / 100, u[2]))
u <- c(100 * p[1], p[2])
for (i in 1:8) u <- u - solve(numDeriv::hessian(h, u), numDeriv::grad(h, u))
p <- c(u[1] / 100, u[2])
out <- data.frame(model = "orthodont_local_add", quantity = c("m2rll", "covparm", "covparm"),
                  name = c("", "ADD age", "Residual"), value = trimws(format(c(f(p), p), digits = 17)))
write.csv(out, file.path(out_dir, "korvel_local_add.csv"), row.names = FALSE)
