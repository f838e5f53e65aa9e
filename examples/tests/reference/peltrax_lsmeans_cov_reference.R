# LS-means of Sex and age in  distance = Sex age  (orthodontic distances,
# age as CLASS, least squares): their covariance and correlation (emmeans
# vcov()), the coefficients of the LS-means over the model's columns
# (emmeans @linfct, treatment coding: the intercept and the columns of the
# levels after the first), and the analysis-of-means differences of Sex
# against the average weighted by the inverse variances of the LS-means and
# with equal weights (emmeans contrast "eff").
#   Rscript examples/tests/reference/peltrax_lsmeans_cov_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(emmeans))
o <- read.csv(file.path(data_dir, "orthodont.csv"))
o$age <- factor(o$age)
o$Sex <- factor(o$Sex)
m <- lm(distance ~ Sex + age, o)
for (f in c("Sex", "age")) {
  e <- emmeans(m, f)
  s <- summary(e)
  V <- vcov(e)
  R <- cov2cor(V)
  L <- e@linfct
  for (i in seq_len(nrow(s))) {
    lev <- as.character(s[[f]][i])
    add(f, "estimate", lev, s$emmean[i])
    for (j in seq_len(nrow(s))) {
      add(f, paste0("cov", j), lev, V[i, j])
      add(f, paste0("corr", j), lev, R[i, j])
    }
    for (col in colnames(L)) add(f, paste0("coef:", col), lev, L[i, col])
  }
}
e <- emmeans(m, "Sex")
s <- summary(e)
V <- vcov(e)
L <- e@linfct
w <- (1 / diag(V)) / sum(1 / diag(V))
for (i in seq_len(nrow(s))) {
  lev <- as.character(s$Sex[i])
  k <- -w
  k[i] <- k[i] + 1
  l <- drop(k %*% L)
  add("anom", "estimate", lev, sum(l * coef(m)))
  add("anom", "stderr", lev, sqrt(drop(t(l) %*% vcov(m) %*% l)))
}
eff <- summary(contrast(e, "eff"))
for (i in seq_len(nrow(eff))) {
  lev <- as.character(s$Sex[i])
  add("anomnone", "estimate", lev, eff$estimate[i])
  add("anomnone", "stderr", lev, eff$SE[i])
}
write_reference("peltrax_lsmeans_cov_reference.csv")
