# Reference values for the PELTRAX example of EMPIRICAL covariances
# (examples/peltrax_inference_empirical.ovr): sandwich::vcovHC of the
# Poisson glm on examples/data/glmcounts.csv, types HC0 (CLASSICAL), HC1
# (DF), HC2 (ROOT) and HC3 (FIRORES).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_empirical_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value (the quantity is the HC type, the name
# "se:<column>" or "cov:<row>,<column>" over the columns Intercept, grp a,
# grp b, x, or "se:a vs c" for the estimate). CI never runs R.
suppressMessages(library(sandwich))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- relevel(factor(d$grp), ref = "c")
fit <- glm(count ~ grp + x, family = poisson, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))
rows <- list()
put <- function(quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = "poisson", quantity = quantity, name = name, value = value)
}
cols <- c("Intercept", "a", "b", "x")
for (type in c("HC0", "HC1", "HC2", "HC3")) {
  V <- vcovHC(fit, type = type)
  for (i in 1:4) {
    put(type, paste0("se:", cols[i]), sqrt(V[i, i]))
    for (j in 1:i) put(type, paste0("cov:", cols[i], ",", cols[j]), V[i, j])
  }
  L <- c(0, 1, 0, 0)
  put(type, "se:a vs c", sqrt(as.numeric(t(L) %*% V %*% L)))
}
# The model-based covariance (COVB(DETAILS) shows it beside the sandwich)
# and the comparison of the two: the relative matrix E = M^-1/2 A M^-1/2,
# its trace, tr(E) - log det(E) - n, and the concordance 1 - h/o over the
# lower triangle of E (h: squared departures from I, o: squares of E plus n).
M <- vcov(fit)
for (i in 1:4) for (j in 1:i) put("model", paste0("cov:", cols[i], ",", cols[j]), M[i, j])
A <- vcovHC(fit, type = "HC0")
em <- eigen(M, symmetric = TRUE)
S <- em$vectors %*% diag(1 / sqrt(em$values)) %*% t(em$vectors)
E <- S %*% A %*% S
low <- lower.tri(E)
put("details", "trace:model", sum(diag(M)))
put("details", "trace:HC0", sum(diag(A)))
put("details", "relative_trace", sum(diag(E)))
put("details", "discrepancy", sum(diag(E)) - determinant(E)$modulus[1] - 4)
put("details", "concordance",
    1 - (sum((diag(E) - 1)^2) + sum(E[low]^2)) / (sum(diag(E)^2) + sum(E[low]^2) + 4))
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "peltrax_inference_empirical_reference.csv"), row.names = FALSE, quote = TRUE)
