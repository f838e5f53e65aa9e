# GROUP=Sex with one or two random effects per subject, in one RANDOM
# statement or two: the variances, the conditional modes of subjects F01 and
# M01 and the ESTIMATE of F01 at age 8 (fixed part plus F01's intercept and
# 8 times its age slope), from lme4 with one term per GROUP= level.
#   one  random intercept / subject=Subject group=Sex
#   vc   random intercept age / subject=Subject group=Sex (also the two
#        statements that both give group=Sex)
#   un   random intercept age / subject=Subject group=Sex type=un
#   two1 random intercept / subject=Subject group=Sex; random age / subject=Subject
# TYPE=UN bounds only the variances, and the female block's optimum has a
# covariance that no positive definite G reaches (lme4's is 0.51 higher in
# -2 log L): "un" comes from REML written out below with those bounds
# (nlminb), its modes and ESTIMATE from the mixed-model equations at
# that optimum; written-out REML at lme4's "un" fit reproduces lme4's -2 log L
# (checked when the script runs).
# Names: <effect>|<Sex level> ("age|" without GROUP=); modes carry the subject.
# Run from examples/tests/reference: Rscript korvel_group_layouts.R
library(lme4)
d <- read.csv("../../data/orthodont.csv", stringsAsFactors = TRUE)
d$F <- as.numeric(d$Sex == "Female")
d$M <- as.numeric(d$Sex == "Male")
d$Fage <- d$F * d$age
d$Mage <- d$M * d$age
ctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5),
                    check.conv.singular = "ignore")
forms <- list(
  one = distance ~ age * Sex + (0 + F | Subject) + (0 + M | Subject),
  vc = distance ~ age * Sex + (0 + F | Subject) + (0 + Fage | Subject) + (0 + M | Subject) + (0 + Mage | Subject),
  un = distance ~ age * Sex + (0 + F + Fage | Subject) + (0 + M + Mage | Subject),
  two1 = distance ~ age * Sex + (0 + F | Subject) + (0 + M | Subject) + (0 + age | Subject))
# lme4's column names as (effect, level).
label <- c(F = "Intercept|Female", M = "Intercept|Male", Fage = "age|Female", Mage = "age|Male", age = "age|")
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = sprintf("%.12g", value)))
for (m in names(forms)) {
  f <- lmer(forms[[m]], data = d, REML = TRUE, control = ctrl)
  b <- fixef(f)
  vc <- as.data.frame(VarCorr(f))
  for (i in seq_len(nrow(vc))) {
    if (vc$grp[i] == "Residual") {
      add(m, "residual", "", vc$vcov[i])
    } else if (is.na(vc$var2[i])) {
      add(m, "variance", label[[vc$var1[i]]], vc$vcov[i])
    } else {
      add(m, "covariance", paste(label[[vc$var1[i]]], label[[vc$var2[i]]]), vc$vcov[i])
    }
  }
  re <- ranef(f)$Subject
  for (s in c("F01", "M01"))
    for (v in names(re)) add(m, "mode", paste(s, label[[v]]), re[s, v])
  slope <- if ("Fage" %in% names(re)) re["F01", "Fage"] else if ("age" %in% names(re)) re["F01", "age"] else 0
  add(m, "estimate", "", b[["(Intercept)"]] + 8 * b[["age"]] + re["F01", "F"] + 8 * slope)
  add(m, "m2rll", "", -2 * as.numeric(logLik(f)))
}

# REML written out: G a 2 x 2 block (intercept, age) per sex, theta =
# (f11, f21, f22, m11, m21, m22, residual).
X <- model.matrix(~ age * Sex, d)
subjects <- split(seq_len(nrow(d)), d$Subject)
block <- function(theta, sex) {
  t <- if (sex == "Female") theta[1:3] else theta[4:6]
  matrix(c(t[1], t[2], t[2], t[3]), 2)
}
reml <- function(theta, modes = FALSE) {
  n <- nrow(d); p <- ncol(X)
  xvx <- matrix(0, p, p); xvy <- numeric(p); logdet <- 0
  parts <- list()
  for (s in names(subjects)) {
    i <- subjects[[s]]
    z <- cbind(1, d$age[i])
    g <- block(theta, as.character(d$Sex[i[1]]))
    v <- z %*% g %*% t(z) + theta[7] * diag(length(i))
    vi <- solve(v)
    logdet <- logdet + as.numeric(determinant(v)$modulus)
    xvx <- xvx + t(X[i, ]) %*% vi %*% X[i, ]
    xvy <- xvy + t(X[i, ]) %*% vi %*% d$distance[i]
    parts[[s]] <- list(i = i, z = z, g = g, vi = vi)
  }
  beta <- solve(xvx, xvy)
  rss <- 0
  for (q in parts) {
    r <- d$distance[q$i] - X[q$i, ] %*% beta
    rss <- rss + as.numeric(t(r) %*% q$vi %*% r)
  }
  value <- logdet + as.numeric(determinant(xvx)$modulus) + rss + (n - p) * log(2 * pi)
  if (!modes) return(value)
  list(beta = as.numeric(beta), mode = function(s) {
    q <- parts[[s]]
    as.numeric(q$g %*% t(q$z) %*% q$vi %*% (d$distance[q$i] - X[q$i, ] %*% beta))
  })
}
f <- lmer(forms$un, data = d, REML = TRUE, control = ctrl)
vc <- as.data.frame(VarCorr(f))
at_lme4 <- c(vc$vcov[1], vc$vcov[3], vc$vcov[2], vc$vcov[4], vc$vcov[6], vc$vcov[5], vc$vcov[7])
stopifnot(abs(reml(at_lme4) - (-2 * as.numeric(logLik(f)))) < 1e-6)
fit <- nlminb(at_lme4, reml, lower = c(0, -Inf, 0, 0, -Inf, 0, 1e-8),
              control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-14, x.tol = 1e-12))
th <- fit$par
sol <- reml(th, modes = TRUE)
out <- out[out$model != "un", ]
add("un", "variance", "Intercept|Female", th[1])
add("un", "covariance", "Intercept|Female age|Female", th[2])
add("un", "variance", "age|Female", th[3])
add("un", "variance", "Intercept|Male", th[4])
add("un", "covariance", "Intercept|Male age|Male", th[5])
add("un", "variance", "age|Male", th[6])
add("un", "residual", "", th[7])
mf <- sol$mode("F01"); mm <- sol$mode("M01")
add("un", "mode", c("F01 Intercept|Female", "F01 age|Female", "F01 Intercept|Male", "F01 age|Male",
                    "M01 Intercept|Female", "M01 age|Female", "M01 Intercept|Male", "M01 age|Male"),
    c(mf, 0, 0, 0, 0, mm))
add("un", "estimate", "", sol$beta[1] + 8 * sol$beta[2] + mf[1] + 8 * mf[2])
add("un", "m2rll", "", fit$objective)
write.csv(out, "korvel_group_layouts.csv", row.names = FALSE)
