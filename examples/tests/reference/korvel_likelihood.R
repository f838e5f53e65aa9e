# Shared by the reference scripts that write the likelihood out directly:
# -2 log (restricted) likelihood of y = X beta + e, e ~ N(0, V_i) by groups,
# with its constant (REML: log|X'V^-1X| and (n - p) log 2 pi; ML: n log 2 pi),
# V_i = Vfun(theta, rows of group i); 1e10 where some V_i is not positive
# definite. And the polish of an optimum: BFGS and Nelder-Mead rounds, then
# Newton steps on numerical derivatives.
criterion <- function(X, y, groups, Vfun, reml = TRUE) function(theta) {
  ld <- 0; A <- 0; b <- 0; c <- 0
  for (g in groups) {
    V <- Vfun(theta, g)
    ch <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(ch)) return(1e10)
    Xi <- backsolve(ch, X[g, , drop = FALSE], transpose = TRUE)
    yi <- backsolve(ch, y[g], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(ch)))
    A <- A + crossprod(Xi); b <- b + crossprod(Xi, yi); c <- c + sum(yi^2)
  }
  n <- length(y); p <- ncol(X)
  if (reml) ld + as.numeric(determinant(A)$modulus) + c - sum(b * solve(A, b)) + (n - p) * log(2 * pi)
  else ld + c - sum(b * solve(A, b)) + n * log(2 * pi)
}
# The criterion at the ratios of theta with its variances scaled together by
# the factor that minimises it: the residual variance profiled out of a
# model whose every parameter is a variance. Returns the value and the factor.
profiled <- function(f, theta) {
  o <- optimize(function(lk) f(theta * exp(lk)), c(-8, 8), tol = 1e-13)
  # Newton steps on log k polish the optimum to rounding.
  lk <- o$minimum
  for (i in 1:3) {
    h <- 1e-4
    g <- (f(theta * exp(lk + h)) - f(theta * exp(lk - h))) / (2 * h)
    H <- (f(theta * exp(lk + h)) - 2 * f(theta * exp(lk)) + f(theta * exp(lk - h))) / h^2
    if (H > 0) lk <- lk - g / H
  }
  c(value = f(theta * exp(lk)), scale = exp(lk))
}
polish <- function(f, par) {
  for (round in 1:3) {
    par <- optim(par, f, method = "BFGS",
                 control = list(reltol = 1e-16, maxit = 10000, parscale = abs(par) + 0.01))$par
    par <- optim(par, f, method = "Nelder-Mead",
                 control = list(reltol = 1e-16, maxit = 50000, parscale = abs(par) + 0.01))$par
  }
  for (step in 1:4) par <- par - solve(numDeriv::hessian(f, par), numDeriv::grad(f, par))
  par
}
# The orthodont design of the REPEATED examples: distance = age Sex age*Sex
# with Male the reference level, the rows grouped by Subject.
orthodont_design <- function(data_dir) {
  orth <- read.csv(file.path(data_dir, "orthodont.csv"))
  orth$Sex <- relevel(factor(orth$Sex), ref = "Male")
  orth$Subject <- factor(orth$Subject, levels = unique(orth$Subject))
  list(data = orth, X = model.matrix(~ age * Sex, orth), y = orth$distance,
       groups = split(seq_along(orth$distance), orth$Subject))
}
