# Reference values for the covariance-parameter table: a random-intercept
# model fitted by REML (lme4), the asymptotic covariance of the two variance
# parameters from the inverse of the observed information (numDeriv on the
# REML log likelihood written by matrix algebra), and the Wald Z tests and
# limits of two variances (one-sided p, chi-square limits with 2 Z^2 df).
suppressPackageStartupMessages({library(lme4); library(numDeriv)})
set.seed(3)
g <- factor(rep(1:6, each = 5))
x <- round(runif(30), 2)
y <- 2 + 0.5 * x + rnorm(6, sd = 1.2)[g] + rnorm(30, sd = 0.8)
fit <- lmer(y ~ x + (1 | g), REML = TRUE)
vc <- as.data.frame(VarCorr(fit))$vcov          # intercept variance, residual
X <- cbind(1, x)
Z <- model.matrix(~ g - 1)
reml <- function(th) {
  V <- th[1] * Z %*% t(Z) + th[2] * diag(30)
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y)
  r <- y - X %*% b
  -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) + sum(r * (Vi %*% r)))
}
A <- solve(-hessian(reml, vc))
se <- sqrt(diag(A))
z <- vc / se
alpha <- 0.05
nu <- 2 * z^2
out <- data.frame(name = c("est1", "est2", "a11", "a21", "a22"), value = c(vc, A[1, 1], A[2, 1], A[2, 2]))
for (k in 1:2) {
  out[nrow(out) + 1, ] <- list(paste0("se", k), se[k])
  out[nrow(out) + 1, ] <- list(paste0("z", k), z[k])
  out[nrow(out) + 1, ] <- list(paste0("p", k), pchisq(z[k]^2, 1, lower.tail = FALSE) / 2)
  out[nrow(out) + 1, ] <- list(paste0("lower", k), nu[k] * vc[k] / qchisq(1 - alpha / 2, nu[k]))
  out[nrow(out) + 1, ] <- list(paste0("upper", k), nu[k] * vc[k] / qchisq(alpha / 2, nu[k]))
}
write.csv(out, "covparms_reference.csv", row.names = FALSE, quote = FALSE)
