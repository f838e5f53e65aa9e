# Degrees of freedom of the conditional predictions of the observations
# without a response in examples/tests/programs/missing_repeated.ovr under
# DDFM=SATTERTHWAITE and DDFM=KR (steps 4 and 5): per row
# df = 2 v^2 / g'Wg with v(theta) = s_kk - c'V^-1 c + (x - X_o'V^-1 c)'
# (X'V^-1X)^-1 (x - X_o'V^-1 c) the variance of the prediction error,
# g its gradient in the covariance parameters (numDeriv) and W = 2 H^-1, H the
# Hessian of -2 log L_R. All dense, at the restricted-likelihood optimum
# (nlme's fit polished by Newton steps on the dense criterion). Models: a
# random intercept with AR(1) residuals in the levels of age (theta: intercept
# variance, AR(1), residual) and compound symmetry alone (CS, residual).
# Run on a development machine (after korvel_missing_repeated_reference.R,
# which writes the data):
#   OPENBLAS_NUM_THREADS=1 Rscript examples/tests/reference/korvel_missing_repeated_df.R examples/data examples/tests/reference
# Writes model, row (1-based data order), df; the rows numbered 0 hold the
# polished covariance parameters. CI never runs R.
suppressPackageStartupMessages({ library(nlme); library(numDeriv) })
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "orthodont_missing.csv"), na.strings = ".")
d$Sex <- relevel(factor(d$Sex), ref = "Male")
d$agef <- relevel(factor(d$age), ref = "14")
d$pos <- (d$age - 8) / 2 + 1
obs <- !is.na(d$distance)
X <- model.matrix(~ Sex + agef, d)
subjects <- unique(d$Subject)
# V of the observed rows, block by subject, from Sigma_of(theta, positions).
Vof <- function(th, Sigma_of) {
  V <- matrix(0, sum(obs), sum(obs))
  at <- cumsum(obs)
  for (s in subjects) {
    seen <- which(d$Subject == s & obs)
    V[at[seen], at[seen]] <- Sigma_of(th, d$pos[seen])
  }
  V
}
m2rll <- function(th, Sigma_of) {
  V <- Vof(th, Sigma_of); Vi <- solve(V); Xo <- X[obs, ]; y <- d$distance[obs]
  XVX <- t(Xo) %*% Vi %*% Xo
  b <- solve(XVX, t(Xo) %*% Vi %*% y); r <- y - Xo %*% b
  as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
}
rows <- list()
run <- function(model, theta, Sigma_of) {
  f <- function(th) m2rll(th, Sigma_of)
  for (it in 1:6) theta <- theta - solve(hessian(f, theta), grad(f, theta))
  message(model, " ", paste(format(theta, digits = 12), collapse = " "), " ", f(theta))
  W <- 2 * solve(hessian(f, theta))
  for (k in seq_along(theta)) rows[[length(rows) + 1]] <<- data.frame(model = model, row = 0, df = theta[k])
  covb <- function(th) {
    Xo <- X[obs, ]
    solve(t(Xo) %*% solve(Vof(th, Sigma_of)) %*% Xo)
  }
  for (s in subjects) {
    idx <- which(d$Subject == s)
    for (k in idx[!obs[idx]]) {
      seen <- idx[obs[idx]]
      v <- function(th) {
        S <- Sigma_of(th, d$pos[c(seen, k)])
        n <- length(seen)
        cvec <- S[1:n, n + 1]
        t <- solve(S[1:n, 1:n], cvec)
        dx <- X[k, ] - t(X[seen, , drop = FALSE]) %*% t
        S[n + 1, n + 1] - sum(cvec * t) + as.numeric(t(dx) %*% covb(th) %*% dx)
      }
      g <- grad(v, theta)
      rows[[length(rows) + 1]] <<- data.frame(model = model, row = k,
                                               df = 2 * v(theta)^2 / as.numeric(t(g) %*% W %*% g))
    }
  }
}
ctl <- lmeControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, maxIter = 500, returnObject = TRUE)
f1 <- lme(distance ~ Sex + agef, random = ~ 1 | Subject, correlation = corAR1(form = ~ pos | Subject),
          data = d[obs, ], method = "REML", control = ctl)
run("ar1_random",
    c(as.numeric(getVarCov(f1)[1, 1]), as.numeric(coef(f1$modelStruct$corStruct, unconstrained = FALSE)),
      f1$sigma^2),
    function(th, pos) th[1] + th[3] * th[2]^abs(outer(pos, pos, "-")))
f2 <- gls(distance ~ Sex + agef, correlation = corCompSymm(form = ~ 1 | Subject), data = d[obs, ],
          method = "REML", control = glsControl(tolerance = 1e-12, msTol = 1e-14, maxIter = 500, msMaxIter = 500))
rc <- as.numeric(coef(f2$modelStruct$corStruct, unconstrained = FALSE))
run("cs", c(rc * f2$sigma^2, (1 - rc) * f2$sigma^2),
    function(th, pos) th[1] + th[2] * diag(length(pos)))
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_missing_repeated_df.csv"), row.names = FALSE)
