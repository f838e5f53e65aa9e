# The Hessians of the objectives of two fits with random effects, written
# out here and differentiated twice by numDeriv at the estimates:
#   dyestuff: -2 restricted log likelihood of Yield = mu + batch + error with
#     the residual variance profiled out, over the ratio g of the batch
#     variance to the residual variance;
#   cbpp: -2 log likelihood by the Laplace approximation of the binomial
#     model incidence/size = period with a random intercept per herd, over
#     (intercept, period 1, 2, 3 against period 4, herd variance), each
#     herd's mode found by Newton's method to full precision;
#   verbagg_want without random effects: -log likelihood of the cumulative
#     logit P(resp <= j) = F(cut_j + x'b) over (cut "no", cut "perhaps",
#     Anger, Gender F, btype curse, scold), and of the generalized logits
#     log P(resp = j) / P(resp = "yes") = x'b_j over each design column's
#     coefficients for "no" then "perhaps" (the last levels M and shout are
#     the reference, as in the estimates).
# Run from this folder: Rscript peltrax_results_hessian_reference.R
library(numDeriv)
out <- data.frame(model = character(), quantity = character(), name = character(), value = character())
add <- function(model, H) {
  for (i in seq_len(nrow(H))) for (j in seq_len(ncol(H)))
    out[nrow(out) + 1, ] <<- list(model, "Hessian", paste(i, j, sep = ","), format(H[i, j], digits = 17))
}

dye <- read.csv("../../data/dyestuff.csv", stringsAsFactors = TRUE)
y <- dye$Yield; n <- length(y); X <- matrix(1, n, 1); Z <- model.matrix(~ Batch - 1, dye); p <- ncol(X)
reml <- function(g) {
  V <- diag(n) + g * Z %*% t(Z); Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X; b <- solve(XVX, t(X) %*% Vi %*% y); r <- y - X %*% b
  s2 <- drop(t(r) %*% Vi %*% r) / (n - p)
  (n - p) * log(s2) + as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) +
    (n - p) * (1 + log(2 * pi))
}
g <- optimize(reml, c(1e-6, 100), tol = 1e-14)$minimum
add("dyestuff", hessian(reml, g))
out[nrow(out) + 1, ] <- list("dyestuff", "ratio", "", format(g, digits = 17))

cb <- read.csv("../../data/cbpp.csv", stringsAsFactors = TRUE)
cb$period <- factor(cb$period, levels = c("1", "2", "3", "4"))
Xc <- cbind(1, sapply(c("1", "2", "3"), function(l) as.numeric(cb$period == l)))
herds <- split(seq_len(nrow(cb)), cb$herd)
laplace <- function(theta) {
  beta <- theta[1:4]; s2 <- theta[5]; eta0 <- drop(Xc %*% beta); total <- 0
  for (rows in herds) {
    yy <- cb$incidence[rows]; m <- cb$size[rows]; e <- eta0[rows]; u <- 0
    for (it in 1:100) {
      pr <- plogis(e + u)
      grad <- sum(yy - m * pr) - u / s2
      h <- sum(m * pr * (1 - pr)) + 1 / s2
      step <- grad / h; u <- u + step
      if (abs(step) < 1e-15) break
    }
    pr <- plogis(e + u); h <- sum(m * pr * (1 - pr)) + 1 / s2
    ll <- sum(dbinom(yy, m, pr, log = TRUE)) - u^2 / (2 * s2) - 0.5 * log(s2) - 0.5 * log(h)
    total <- total + ll
  }
  -2 * total
}
fit <- optim(c(-1.4, 0, -1, -1.1, 0.4), laplace, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
fit <- optim(fit$par, laplace, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
theta <- fit$par
add("cbpp", hessian(laplace, theta))
for (k in 1:5) out[nrow(out) + 1, ] <- list("cbpp", "theta", as.character(k), format(theta[k], digits = 17))

vb <- read.csv("../../data/verbagg_want.csv")
yv <- as.integer(factor(vb$resp, levels = c("no", "perhaps", "yes")))
Xv <- cbind(vb$Anger, as.numeric(vb$Gender == "F"), as.numeric(vb$btype == "curse"), as.numeric(vb$btype == "scold"))
cumulative <- function(th) {
  eta <- drop(Xv %*% th[-(1:2)])
  F <- cbind(0, plogis(th[1] + eta), plogis(th[2] + eta), 1)
  -sum(log(F[cbind(seq_along(yv), yv + 1)] - F[cbind(seq_along(yv), yv)]))
}
fit <- optim(c(-1, 0.5, 0, 0, 0, 0), cumulative, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
add("cumulative", hessian(cumulative, fit$par))
Xg <- cbind(1, Xv)
glogit <- function(th) {
  E <- cbind(Xg %*% matrix(th, ncol = 2, byrow = TRUE), 0)
  -sum(E[cbind(seq_along(yv), yv)] - log(rowSums(exp(E))))
}
fit <- optim(rep(0, 10), glogit, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
add("glogit", hessian(glogit, fit$par))
write.csv(out, "peltrax_results_hessian_reference.csv", row.names = FALSE)
