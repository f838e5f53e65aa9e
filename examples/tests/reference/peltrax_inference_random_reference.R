# Reference values for the PELTRAX example of estimates over random effects
# (examples/peltrax_inference_random.ovr): the sleep study fitted by lme4
# (REML, random intercept and slope per subject, unstructured G); each row
# L acts on (b, u) with u the conditional modes, and its standard error is
# sqrt(L C L') with C the inverse of the mixed-model equations' matrix,
# formed densely here. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_random_reference.R examples/data/sleepstudy.csv
# (from examples/tests/reference). Writes model, quantity, name, value.
# CI never runs R.
suppressMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(if (length(args)) args[1] else "sleepstudy.csv")
d$Subject <- factor(d$Subject)
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-3, rhoend = 1e-12))
S <- nlevels(d$Subject)

# Estimates and standard errors of rows c(l_b, l_u) of fit m.
rows_of <- function(m, model, rows) {
  s2 <- sigma(m)^2
  X <- getME(m, "X"); Z <- as.matrix(getME(m, "Z"))  # per subject its columns in order
  G <- as.matrix(crossprod(getME(m, "Lambdat"))) * s2
  C <- solve(rbind(cbind(crossprod(X), crossprod(X, Z)),
                   cbind(crossprod(Z, X), crossprod(Z) + s2 * solve(G)))) * s2
  bu <- c(fixef(m), as.vector(t(as.matrix(ranef(m)$Subject))))
  do.call(rbind, lapply(names(rows), function(n) {
    l <- rows[[n]]
    data.frame(model = model, quantity = c("Estimate", "StdErr"), name = n,
               value = c(sum(l * bu), sqrt(drop(t(l) %*% C %*% l))))
  }))
}
row <- function(lb, lr, w) c(lb, as.vector(outer(lr, w)))
unit <- function(i) replace(rep(0, S), i, 1)

m1 <- lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE, control = ctl)
m2 <- lmer(Reaction ~ Days + (1 | Subject), d, REML = TRUE, control = ctl)
out <- rbind(
  rows_of(m1, "sleep", list(
    "avg day 5"    = row(c(1, 5), c(1, 5), rep(1 / S, S)),
    "subj 1 day 5" = row(c(1, 5), c(1, 5), unit(1)),
    "subj 3 slope" = row(c(0, 1), c(0, 1), unit(3)),
    "3 vs 1"       = row(c(0, 0), c(1, 0), unit(3) - unit(1)))),
  rows_of(m2, "intercept", list(
    "subj 2 day 0" = row(c(1, 0), 1, unit(2)))))
write.csv(out, "peltrax_inference_random_reference.csv", row.names = FALSE, quote = FALSE)
