# Reference values for examples/tests/programs/missing_repeated.ovr: the
# conditional predictions of observations without a response under REPEATED
# structures, as the best linear unbiased predictor from the observed rows of
# the subject, x'b + c'V^-1 (y_o - X_o b), with variance
# s_kk - c'V^-1 c + (x - X_o'V^-1 c)' Cov(b) (x - X_o'V^-1 c), computed densely
# from nlme's REML fits (lme with a random intercept and AR(1) residuals in
# the levels of age; gls with compound symmetry). Also writes
# examples/data/orthodont_missing.csv (every seventh distance missing) when
# it is absent. Run on a development machine:
#   Rscript examples/tests/reference/korvel_missing_repeated_reference.R examples/data examples/tests/reference
# Writes model, row (1-based data order), pred, se; the rows numbered 0 hold
# the covariance parameters in the order of the CovParms table (ar1_random:
# intercept variance, AR(1), residual; cs: CS, residual). CI never runs R.
suppressPackageStartupMessages(library(nlme))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
path <- file.path(data_dir, "orthodont_missing.csv")
if (!file.exists(path)) {
  o <- read.csv(file.path(data_dir, "orthodont.csv"))
  o$distance[seq(5, nrow(o), by = 7)] <- NA
  write.csv(o, path, row.names = FALSE, na = ".", quote = c(3, 4))
}
d <- read.csv(path, na.strings = ".")
d$Sex <- relevel(factor(d$Sex), ref = "Male")
d$agef <- relevel(factor(d$age), ref = "14")
d$pos <- (d$age - 8) / 2 + 1
obs <- !is.na(d$distance)
ctl <- lmeControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, maxIter = 500, returnObject = TRUE)
X <- model.matrix(~ Sex + agef, d)
rows <- list()
blup <- function(model, b, covb, Sigma_of) {
  for (s in unique(d$Subject)) {
    idx <- which(d$Subject == s)
    miss <- idx[!obs[idx]]
    if (length(miss) == 0) next
    seen <- idx[obs[idx]]
    S <- Sigma_of(d$pos[idx])
    rownames(S) <- colnames(S) <- idx
    V <- S[as.character(seen), as.character(seen), drop = FALSE]
    r <- d$distance[seen] - X[seen, , drop = FALSE] %*% b
    for (k in miss) {
      cvec <- S[as.character(seen), as.character(k)]
      t <- solve(V, cvec)
      a <- t(X[seen, , drop = FALSE]) %*% t
      dx <- X[k, ] - a
      pred <- sum(X[k, ] * b) + sum(t * r)
      v <- S[as.character(k), as.character(k)] - sum(cvec * t) + as.numeric(t(dx) %*% covb %*% dx)
      rows[[length(rows) + 1]] <<- data.frame(model = model, row = k, pred = pred, se = sqrt(v))
    }
  }
}
# Random intercept and AR(1) in the levels of age.
f1 <- lme(distance ~ Sex + agef, random = ~ 1 | Subject, correlation = corAR1(form = ~ pos | Subject),
          data = d[obs, ], method = "REML", control = ctl)
s2 <- f1$sigma^2
tau <- as.numeric(getVarCov(f1)[1, 1])
rho <- as.numeric(coef(f1$modelStruct$corStruct, unconstrained = FALSE))
blup("ar1_random", fixef(f1), vcov(f1), function(pos) tau + s2 * rho^abs(outer(pos, pos, "-")))
# Compound symmetry alone.
f2 <- gls(distance ~ Sex + agef, correlation = corCompSymm(form = ~ 1 | Subject), data = d[obs, ],
          method = "REML", control = glsControl(tolerance = 1e-12, msTol = 1e-14, maxIter = 500, msMaxIter = 500))
s2 <- f2$sigma^2
rc <- as.numeric(coef(f2$modelStruct$corStruct, unconstrained = FALSE))
blup("cs", coef(f2), vcov(f2), function(pos) s2 * (rc + (1 - rc) * diag(length(pos))))
out <- do.call(rbind, rows)
# The fits' parameters, to compare the covariance parameters first.
par <- data.frame(model = c("ar1_random", "ar1_random", "ar1_random", "cs", "cs"),
                  row = 0, pred = c(tau, rho, f1$sigma^2, rc * s2, (1 - rc) * s2), se = NA)
write.csv(rbind(par, out), file.path(out_dir, "korvel_missing_repeated_reference.csv"), row.names = FALSE)
