# Reference values for examples/tests/programs/empirical.ovr: the empirical
# (sandwich, CR0) covariance of the fixed effects of the sleep-deprivation
# fit, from clubSandwich, and the same written out from the fit's pieces.
# Run on a development machine:
#   Rscript examples/tests/reference/korvel_empirical_reference.R examples/data examples/tests/reference
# Writes korvel_empirical_reference.csv: model, quantity, name, value. CI never runs R.
suppressPackageStartupMessages({ library(lme4); library(clubSandwich) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
fit <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, control = tight)
E <- as.matrix(vcovCR(fit, cluster = sleep$Subject, type = "CR0"))
# The sandwich by hand: C sum_i X_i'V_i^-1 r_i r_i'V_i^-1 X_i C.
X <- getME(fit, "X"); y <- getME(fit, "y"); b <- fixef(fit)
G <- as.matrix(VarCorr(fit)$Subject); s2 <- sigma(fit)^2
C <- as.matrix(vcov(fit)); M <- 0
for (s in levels(sleep$Subject)) {
  i <- which(sleep$Subject == s); Xi <- X[i, , drop = FALSE]; Zi <- cbind(1, sleep$Days[i])
  Vi <- Zi %*% G %*% t(Zi) + s2 * diag(length(i))
  g <- t(Xi) %*% solve(Vi, y[i] - Xi %*% b); M <- M + g %*% t(g)
}
stopifnot(max(abs(C %*% M %*% C - E)) < 1e-8 * max(abs(E)))
rows <- list()
nm <- c("Intercept", "Days")
for (i in 1:2) {
  rows[[length(rows) + 1]] <- data.frame(model = "sleep_empirical", quantity = "stderr", name = nm[i],
                                         value = format(sqrt(E[i, i]), digits = 17))
  for (j in 1:2)
    rows[[length(rows) + 1]] <- data.frame(model = "sleep_empirical", quantity = "covb",
                                           name = paste(nm[i], nm[j]), value = format(E[i, j], digits = 17))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_empirical_reference.csv"), row.names = FALSE, quote = FALSE)
