# Reference values for the PELTRAX example of odds ratios and sequential
# tests (examples/peltrax_odds_ratios.ovr).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_odds_ratios_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Odds ratios of logistic regressions by glm: exp(L b) for L the difference
# of two rows of the model matrix at the settings compared (emmeans-style:
# the covariate at its mean or AT value), Wald limits on the residual df.
# Type 1 tests of a normal model: anova(lm).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

gc <- read.csv(file.path(data_dir, "glmcounts.csv"))
gc$grp <- factor(gc$grp, levels = c("a", "b", "c"))
ctl <- glm.control(epsilon = 1e-14, maxit = 100)

# One odds ratio per pair of settings (lists of grp level and x).
odds <- function(model, fit, settings) {
  b <- coef(fit)
  C <- vcov(fit)
  tq <- qt(0.975, df.residual(fit))
  tt <- delete.response(terms(fit))
  row <- function(g, x) {
    nd <- data.frame(grp = factor(g, levels = levels(gc$grp)), x = x)
    model.matrix(tt, nd, contrasts.arg = list(grp = "contr.treatment"))[1, ]
  }
  for (j in seq_along(settings)) {
    s <- settings[[j]]
    l <- row(s[[1]], s[[2]]) - row(s[[3]], s[[4]])
    e <- sum(l * b)
    se <- sqrt(drop(t(l) %*% C %*% l))
    add(model, "oddsratio", j, exp(e))
    add(model, "oddsratio_lower", j, exp(e - tq * se))
    add(model, "oddsratio_upper", j, exp(e + tq * se))
  }
}

# DIFF=ALL: the pairs (a,b), (a,c), (b,c) at the mean of x, then x by one.
m1 <- glm(event ~ grp + x, binomial, gc, control = ctl)
xm <- mean(gc$x)
odds("all", m1, list(list("a", xm, "b", xm), list("a", xm, "c", xm), list("b", xm, "c", xm),
                     list("a", xm + 1, "a", xm)))

# With grp*x: DIFF=FIRST at x = 0.5 (b and c against a), then x by two
# units within each group.
m2 <- glm(event ~ grp + x + grp:x, binomial, gc, control = ctl)
odds("first_at", m2, list(list("b", 0.5, "a", 0.5), list("c", 0.5, "a", 0.5),
                          list("a", 2, "a", 0), list("b", 2, "b", 0), list("c", 2, "c", 0)))

# Type 1 tests of count = x grp x*grp (the F of anova(lm): the normal fit's
# scale is the residual mean square).
lmf <- lm(count ~ x + grp + x:grp, gc)
a <- anova(lmf)
for (k in 1:3) {
  add("type1", "numdf", rownames(a)[k], a[k, "Df"])
  add("type1", "f", rownames(a)[k], a[k, "F value"])
  add("type1", "p", rownames(a)[k], a[k, "Pr(>F)"])
}
add("type1", "dendf", "", df.residual(lmf))
write_reference("peltrax_odds_ratios_reference.csv")
