# Reference values for examples/tests/programs/missing_response.ovr: the
# predictions of the observations whose response is missing, from the fit
# to the others: predict(fit, newdata) with and without the random effects,
# their standard errors from vcov (marginal) and from the inverse of the
# mixed-model equations (conditional). Run on a development machine:
#   Rscript examples/tests/reference/korvel_missing_reference.R examples/data examples/tests/reference
# Writes korvel_missing_reference.csv: model, quantity, name (row number
# in the data), value. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "sleepstudy_missing.csv"), colClasses = c(Subject = "character"),
              na.strings = ".")
d$Subject <- factor(d$Subject)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
obs <- d[!is.na(d$Reaction), ]
fit <- lmer(Reaction ~ Days + (Days | Subject), data = obs, control = tight)
miss <- which(is.na(d$Reaction))
nd <- d[miss, ]
cond <- predict(fit, newdata = nd)
marg <- predict(fit, newdata = nd, re.form = NA)
# Henderson's inverse of the equations of the fit.
X <- as.matrix(getME(fit, "X")); Z <- as.matrix(getME(fit, "Z")); s2 <- sigma(fit)^2
G <- as.matrix(VarCorr(fit)$Subject)
Gfull <- kronecker(diag(nlevels(obs$Subject)), G)
C <- rbind(cbind(t(X) %*% X, t(X) %*% Z), cbind(t(Z) %*% X, t(Z) %*% Z + s2 * solve(Gfull))) / s2
Ci <- solve(C)
subj <- levels(obs$Subject)
rows <- list()
add <- function(q, n, v) rows[[length(rows) + 1]] <<- data.frame(model = "missing", quantity = q, name = n,
                                                                  value = format(v, digits = 17))
for (k in seq_along(miss)) {
  x <- c(1, nd$Days[k])
  z <- rep(0, ncol(Z)); at <- (which(subj == nd$Subject[k]) - 1) * 2
  z[at + 1:2] <- x
  add("pred", miss[k], cond[k])
  add("stderr", miss[k], sqrt(as.numeric(t(c(x, z)) %*% Ci %*% c(x, z))))
  add("predm", miss[k], marg[k])
  add("stderrm", miss[k], sqrt(as.numeric(t(x) %*% vcov(fit) %*% x)))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_missing_reference.csv"), row.names = FALSE, quote = FALSE)
