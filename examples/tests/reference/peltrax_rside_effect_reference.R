# R-side covariance structures placed by the levels of a named effect: the
# orthodont data without M02's age-10 row (examples/data/orthodont_dropped.csv,
# 107 rows, derived here) and the model distance = Sex with an R-side
# structure over the four ages of each subject. nlme's gls with
# corSymm / corAR1 / corCompSymm over the age index k (1 to 4) of each row
# and varIdent by age places every row at its own age, so M02's age-12 row
# keeps its place beside a missing age-10 row. REML throughout.
# Run from the checkout: Rscript examples/tests/reference/peltrax_rside_effect_reference.R
suppressMessages(library(nlme))
o <- read.csv("examples/data/orthodont.csv")
o <- o[!(o$Subject == "M02" & o$age == 10), ]
write.csv(o, "examples/data/orthodont_dropped.csv", row.names = FALSE)
# The same row kept with its age blank: the row is excluded for a missing
# model effect (examples/data/orthodont_noage.csv).
b <- read.csv("examples/data/orthodont.csv")
b$age[b$Subject == "M02" & b$age == 10] <- NA
write.csv(b, "examples/data/orthodont_noage.csv", row.names = FALSE, na = ".")
o$k <- match(o$age, c(8, 10, 12, 14))
o$fage <- factor(o$age)
out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, value, name = "") out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
fits <- list(
  un = gls(distance ~ Sex, o, correlation = corSymm(form = ~ k | Subject),
           weights = varIdent(form = ~ 1 | fage), method = "REML"),
  ar1 = gls(distance ~ Sex, o, correlation = corAR1(form = ~ k | Subject), method = "REML"),
  csh = gls(distance ~ Sex, o, correlation = corCompSymm(form = ~ k | Subject),
            weights = varIdent(form = ~ 1 | fage), method = "REML"))
for (m in names(fits)) add(m, "m2ll", -2 * as.numeric(logLik(fits[[m]])))
# AR(1)'s variance and correlation.
add("ar1", "Variance", fits$ar1$sigma^2)
add("ar1", "AR(1)", coef(fits$ar1$modelStruct$corStruct, unconstrained = FALSE))
# CSH's correlation and the variance at age 8.
add("csh", "CSH", coef(fits$csh$modelStruct$corStruct, unconstrained = FALSE))
add("csh", "Var(1)", fits$csh$sigma^2)
# On the full data the positional and the named forms are one fit.
full <- read.csv("examples/data/orthodont.csv")
full$k <- match(full$age, c(8, 10, 12, 14))
add("full_ar1", "m2ll", -2 * as.numeric(logLik(gls(distance ~ Sex, full,
    correlation = corAR1(form = ~ k | Subject), method = "REML"))))

# R-side direct products of half*time on the sleep study
# (examples/data/sleep_halves.csv): V = U (x) C per subject, U the 2x2
# unstructured factor of half, C the 5x5 factor of time (AR(1), CS, or UN
# with C[1,1] = 1), rows (half, time) with time fastest. REML written out.
d <- read.csv("examples/data/sleep_halves.csv")
d <- d[order(d$Subject, d$half, d$time), ]
X <- model.matrix(~ factor(half), d)
y <- d$Reaction
subj <- split(seq_len(nrow(d)), d$Subject)
p <- ncol(X)
reml <- function(V) {
  ch <- tryCatch(chol(V), error = function(e) NULL)
  if (is.null(ch)) return(1e10)
  ld <- 0; XtVX <- matrix(0, p, p); XtVy <- rep(0, p); ytVy <- 0
  for (s in subj) {
    Xi <- backsolve(ch, X[s, ], transpose = TRUE)
    yi <- backsolve(ch, y[s], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(ch)))
    XtVX <- XtVX + crossprod(Xi); XtVy <- XtVy + crossprod(Xi, yi); ytVy <- ytVy + sum(yi^2)
  }
  beta <- solve(XtVX, XtVy)
  ld + as.numeric(determinant(XtVX)$modulus) + ytVy - sum(XtVy * beta) + (nrow(X) - p) * log(2 * pi)
}
U <- function(th) matrix(c(th[1], th[2], th[2], th[3]), 2)
crit <- list(
  "un@ar(1)" = function(th) if (abs(th[4]) >= 1) 1e10 else reml(kronecker(U(th), th[4]^abs(outer(0:4, 0:4, "-")))),
  "un@cs" = function(th) reml(kronecker(U(th), th[4] + (1 - th[4]) * diag(5))))
starts <- list("un@ar(1)" = c(1200, 700, 3700, 0.75), "un@cs" = c(1400, 700, 3100, 0.55))
for (m in names(crit)) {
  o <- optim(starts[[m]], crit[[m]], control = list(maxit = 5000, reltol = 1e-14))
  add(m, "m2ll", o$value)
  for (k in 1:3) add(m, "est", o$par[k], c("UN(1,1)", "UN(2,1)", "UN(2,2)")[k])
  add(m, "est", o$par[4], "second")
}
# UN@UN at given values: U = (900; 500, 2500) and C with the variances
# 1 + (i - 1) / 4 (C[1,1] = 1) and the correlations 0.6^|i - j|.
Cun <- function() { s <- sqrt(1 + (0:4) / 4); s[1] <- 1; outer(s, s) * 0.6^abs(outer(0:4, 0:4, "-")) }
add("un@un", "m2ll_at", reml(kronecker(U(c(900, 500, 2500)), Cun())))
# Structures that hold the variances among their parameters, by position
# over the ten days of each subject: nlme's gls with varIdent by day beside
# corCompSymm (CSH), corAR1 (ARH(1)) and corSymm (UN).
d$fday <- factor(d$Days)
d$k <- d$Days + 1
d$fhalf <- factor(d$half)
het <- list(
  sleep_csh = corCompSymm(form = ~ k | Subject), sleep_arh1 = corAR1(form = ~ k | Subject),
  sleep_un = corSymm(form = ~ k | Subject))
for (m in names(het)) {
  f <- gls(Reaction ~ fhalf, d, correlation = het[[m]], weights = varIdent(form = ~ 1 | fday), method = "REML")
  add(m, "m2ll", -2 * as.numeric(logLik(f)))
  # The variance of day 0.
  add(m, "Var(1)", f$sigma^2)
}
# ARH(1) beside a random intercept per subject: the intercept's variance
# goes to its bound, so the restricted likelihood of ARH(1) alone bounds the
# optimum from below, and lme's fit from above.
f <- lme(Reaction ~ fhalf, random = ~ 1 | Subject, correlation = corAR1(form = ~ k | Subject),
         weights = varIdent(form = ~ 1 | fday), data = d, method = "REML",
         control = lmeControl(msMaxIter = 1000, maxIter = 1000, opt = "optim"))
add("sleep_int_arh1", "m2ll", -2 * as.numeric(logLik(f)))
write.csv(out, "examples/tests/reference/peltrax_rside_effect_reference.csv", row.names = FALSE)
print(out)
