# Reference values of the MODRES= example: orthodont, distance = age Sex,
# with the covariance parameters fitted to given residuals m (the column
# resid, the least-squares residuals of distance on age alone) instead of
# y - X beta. The objective is the -2 log (restricted) likelihood with m in
# place of the residual:
#   sum log|V_i| + sum m_i'V_i^-1 m_i (+ log|X'V^-1X| under REML)
# plus (n - p) log 2 pi (REML) or n log 2 pi (ML); the fixed effects are the
# generalised least-squares solution of y at the fitted V. It is written out
# here, minimised and polished (korvel_likelihood.R). Models: a random
# intercept per Subject (REML and ML), and no covariance structure (V =
# sigma^2 I, REML). Also written: orthodont_resid.csv, the data with m.
#   Rscript examples/tests/reference/korvel_modres.R examples/data examples/tests/reference
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
orth <- read.csv(file.path(data_dir, "orthodont.csv"))
orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
orth$resid <- round(residuals(lm(distance ~ age, orth)), 10)
write.csv(orth[, c("distance", "age", "Subject", "Sex", "resid")],
          file.path(data_dir, "orthodont_resid.csv"), row.names = FALSE)
X <- model.matrix(~ age + Sex, orth)
y <- orth$distance
m <- orth$resid
groups <- split(seq_along(y), factor(orth$Subject, levels = unique(orth$Subject)))
n <- length(y); p <- ncol(X)
given <- function(Vfun, reml) function(theta) {
  ld <- 0; A <- 0; q <- 0
  for (g in groups) {
    V <- Vfun(theta, g)
    ch <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(ch)) return(1e10)
    Xi <- backsolve(ch, X[g, , drop = FALSE], transpose = TRUE)
    mi <- backsolve(ch, m[g], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(ch)))
    A <- A + crossprod(Xi); q <- q + sum(mi^2)
  }
  if (reml) ld + as.numeric(determinant(A)$modulus) + q + (n - p) * log(2 * pi)
  else ld + q + n * log(2 * pi)
}
gls_beta <- function(Vfun, theta) {
  A <- 0; b <- 0
  for (g in groups) {
    Vi <- solve(Vfun(theta, g))
    A <- A + t(X[g, , drop = FALSE]) %*% Vi %*% X[g, , drop = FALSE]
    b <- b + t(X[g, , drop = FALSE]) %*% Vi %*% y[g]
  }
  drop(solve(A, b))
}
random_v <- function(t, g) {
  if (t[1] < 0 || t[2] <= 0) return(diag(-1, length(g)))
  t[1] + diag(t[2], length(g))
}
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                          value = format(value, digits = 17))
for (reml in c(TRUE, FALSE)) {
  model <- if (reml) "random_reml" else "random_ml"
  f <- given(random_v, reml)
  par <- polish(f, c(3, 2))
  beta <- gls_beta(random_v, par)
  add(model, "m2ll", "", f(par))
  add(model, "covparm", c("Intercept", "Residual"), par)
  add(model, "fixed", c("Intercept", "age", "Female"), beta)
  # The ordinary fit's criterion at the same parameters, to tell them apart.
  add(model, "m2ll_ordinary", "", criterion(X, y, groups, random_v, reml)(par))
}
# No covariance structure: sigma^2 = m'm / (n - p) in closed form.
s2 <- sum(m^2) / (n - p)
one <- lapply(seq_len(n), function(i) i)
flat <- function(t, g) if (t[1] <= 0) diag(-1, length(g)) else diag(t[1], length(g))
f <- function(t) { groups <<- one; v <- given(flat, TRUE)(t); v }
add("plain_reml", "m2ll", "", f(s2))
add("plain_reml", "covparm", "Residual", s2)
add("plain_reml", "fixed", c("Intercept", "age", "Female"), coef(lm(distance ~ age + Sex, orth)))
# Its ML form (sigma^2 = m'm / n): the null model of the ML fit.
add("plain_ml", "m2ll", "", given(flat, FALSE)(sum(m^2) / n))
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_modres.csv"), row.names = FALSE)
print(out)
