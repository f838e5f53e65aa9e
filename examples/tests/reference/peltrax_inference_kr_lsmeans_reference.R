# Reference values for the PELTRAX example of LS-means and LSMESTIMATE rows
# under Kenward-Roger df (examples/peltrax_inference_kr_lsmeans.ovr). Run on
# a development machine:
#   Rscript examples/tests/reference/peltrax_inference_kr_lsmeans_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The data (examples/data/splitplot_balanced.csv): a balanced split plot,
# whole-plot factor A on twelve plots (wp, four per level), subplot factor B
# (three levels) in every plot, y made up with plot and subplot noise.
# lmer(y ~ A * B + (1 | wp)) by REML, emmeans with Kenward-Roger df
# (pbkrtest). In a balanced design the fixed effects are orthogonal to the
# strata of V, so the adjusted covariance equals the model-based one and
# the observed information of the variances equals the expected one at the
# estimates: the procedure's Kenward-Roger quantities (observed information)
# and pbkrtest's (expected) coincide.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(emmeans); library(pbkrtest) })
options(digits = 17)
emm_options(lmer.df = "kenward-roger")

d <- read.csv(file.path(data_dir, "splitplot_balanced.csv"))
d$wp <- factor(d$wp)
d$A <- factor(d$A)
d$B <- factor(d$B)
fit <- lmer(y ~ A * B + (1 | wp), d, REML = TRUE, control = tight)
stopifnot(max(abs(as.matrix(vcovAdj(fit)) - as.matrix(vcov(fit)))) < 1e-8 * max(abs(as.matrix(vcov(fit)))))
add("sp", "fit", "wp", as.numeric(VarCorr(fit)$wp))
add("sp", "fit", "Residual", sigma(fit)^2)

# LS-means of A and of B with 95% limits.
for (f in c("A", "B")) {
  e <- emmeans(fit, as.formula(paste("~", f)))
  s <- summary(e, infer = c(TRUE, TRUE))
  for (i in seq_len(nrow(s))) {
    n <- paste0(f, s[[f]][i])
    add("sp", "lsm:Estimate", n, s$emmean[i])
    add("sp", "lsm:StdErr", n, s$SE[i])
    add("sp", "lsm:DF", n, s$df[i])
    add("sp", "lsm:Lower", n, s$lower.CL[i])
    add("sp", "lsm:Upper", n, s$upper.CL[i])
    add("sp", "lsm:Probt", n, s$p.value[i])
  }
  # All pairwise differences (level i minus level j, i < j), Tukey-adjusted
  # p-values and limits besides the plain ones.
  pr <- pairs(e, reverse = FALSE)
  plain <- summary(pr, infer = c(TRUE, TRUE), adjust = "none")
  tk <- summary(pr, infer = c(TRUE, TRUE), adjust = "tukey")
  lv <- levels(d[[f]])
  k <- 0
  for (i in 1:(length(lv) - 1)) for (j in (i + 1):length(lv)) {
    k <- k + 1
    n <- paste0(f, lv[i], "-", lv[j])
    add("sp", "diff:Estimate", n, plain$estimate[k])
    add("sp", "diff:StdErr", n, plain$SE[k])
    add("sp", "diff:DF", n, plain$df[k])
    add("sp", "diff:Probt", n, plain$p.value[k])
    add("sp", "diff:Lower", n, plain$lower.CL[k])
    add("sp", "diff:Upper", n, plain$upper.CL[k])
    add("sp", "diff:Adjp", n, tk$p.value[k])
    add("sp", "diff:AdjLower", n, tk$lower.CL[k])
    add("sp", "diff:AdjUpper", n, tk$upper.CL[k])
  }
}

# Sliced F tests: the LS-means of A*B within each level of A tested equal,
# by pbkrtest's KRmodcomp on the rows of consecutive differences over the
# fixed effects (emmeans' joint_tests(fit, by = "A") gives the same df and
# its F rounded).
jt <- joint_tests(fit, by = "A")
con <- contrast(emmeans(fit, ~ B | A), "consec")
lf <- con@linfct
by_a <- con@grid$A
for (a in levels(d$A)) {
  n <- paste0("A", a)
  kr <- KRmodcomp(fit, lf[by_a == a, , drop = FALSE])
  add("sp", "slice:NumDF", n, kr$test["Ftest", "ndf"])
  add("sp", "slice:DenDF", n, kr$test["Ftest", "ddf"])
  add("sp", "slice:FValue", n, kr$test["Ftest", "stat"])
  add("sp", "slice:ProbF", n, kr$test["Ftest", "p.value"])
  stopifnot(abs(jt$df2[jt$A == a] - kr$test["Ftest", "ddf"]) < 1e-6)
}

# Simple differences of B within each level of A (all pairs, level i minus
# level j, Tukey-adjusted per level of A), and of A against its first level
# within each level of B (unadjusted).
pr <- pairs(emmeans(fit, ~ B | A), reverse = FALSE)
plain <- as.data.frame(summary(pr, infer = c(TRUE, TRUE), adjust = "none"))
tk <- as.data.frame(summary(pr, infer = c(TRUE, TRUE), adjust = "tukey"))
for (k in seq_len(nrow(plain))) {
  n <- paste0("A", plain$A[k], ":", gsub(" ", "", gsub("B", "", plain$contrast[k])))
  for (q in c("estimate", "SE", "df", "p.value", "lower.CL", "upper.CL"))
    add("sp", paste0("slicediff:", q), n, plain[[q]][k])
  add("sp", "slicediff:Adjp", n, tk$p.value[k])
  add("sp", "slicediff:AdjLower", n, tk$lower.CL[k])
  add("sp", "slicediff:AdjUpper", n, tk$upper.CL[k])
}
ctl <- as.data.frame(summary(contrast(emmeans(fit, ~ A | B), "trt.vs.ctrl"), adjust = "none"))
for (k in seq_len(nrow(ctl))) {
  n <- paste0("B", ctl$B[k], ":", gsub(" ", "", gsub("A", "", ctl$contrast[k])))
  for (q in c("estimate", "SE", "df", "p.value")) add("sp", paste0("slicectl:", q), n, ctl[[q]][k])
}
# The F test of the nine LS-means of A*B (the first minus each other), by
# KRmodcomp: its scaled F with df, and the unscaled Wald chi-square.
cells <- emmeans(fit, ~ A * B)
lf <- cells@linfct
frows <- t(sapply(2:nrow(lf), function(i) lf[1, ] - lf[i, ]))
kr <- KRmodcomp(fit, frows)
add("sp", "ftest:NumDF", "A*B", kr$test["Ftest", "ndf"])
add("sp", "ftest:DenDF", "A*B", kr$test["Ftest", "ddf"])
add("sp", "ftest:FValue", "A*B", kr$test["Ftest", "stat"])
add("sp", "ftest:ProbF", "A*B", kr$test["Ftest", "p.value"])
add("sp", "ftest:ChiSq", "A*B", kr$test["FtestU", "stat"] * kr$test["FtestU", "ndf"])

# LSMESTIMATE rows over the LS-means of A, Bonferroni-adjusted, and their
# joint F test.
eA <- emmeans(fit, ~ A)
ct <- contrast(eA, list("A1 - A2" = c(1, -1, 0), "A1 - A3" = c(1, 0, -1)))
plain <- summary(ct, infer = c(TRUE, TRUE), adjust = "none")
bon <- summary(ct, infer = c(TRUE, TRUE), adjust = "bonferroni")
for (k in 1:2) {
  n <- as.character(plain$contrast[k])
  add("sp", "lse:Estimate", n, plain$estimate[k])
  add("sp", "lse:StdErr", n, plain$SE[k])
  add("sp", "lse:DF", n, plain$df[k])
  add("sp", "lse:Probt", n, plain$p.value[k])
  add("sp", "lse:Lower", n, plain$lower.CL[k])
  add("sp", "lse:Upper", n, plain$upper.CL[k])
  add("sp", "lse:Adjp", n, bon$p.value[k])
  add("sp", "lse:AdjLower", n, bon$lower.CL[k])
  add("sp", "lse:AdjUpper", n, bon$upper.CL[k])
}
j <- test(ct, joint = TRUE)
add("sp", "joint:NumDF", "A", j$df1)
add("sp", "joint:DenDF", "A", j$df2)
add("sp", "joint:FValue", "A", j$F.ratio)
add("sp", "joint:ProbF", "A", j$p.value)
# The same joint test by pbkrtest's KRmodcomp on the rows' coefficients
# over the fixed effects (its df and scaled F).
kr <- KRmodcomp(fit, ct@linfct)
add("sp", "krmodcomp:DenDF", "A", kr$test["Ftest", "ddf"])
add("sp", "krmodcomp:FValue", "A", kr$test["Ftest", "stat"])
write_reference("peltrax_inference_kr_lsmeans_reference.csv")
