# The Hessians of the objectives of two fits with random effects, written
# out here and differentiated twice by numDeriv at the estimates:
#   dyestuff: -2 restricted log likelihood of Yield = mu + batch + error with
#     the residual variance profiled out, over the ratio g of the batch
#     variance to the residual variance;
#   cbpp: -2 log likelihood by the Laplace approximation of the binomial
#     model incidence/size = period with a random intercept per herd, over
#     (intercept, period 1, 2, 3 against period 4, herd variance), each
#     herd's mode found by Newton's method to full precision.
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
write.csv(out, "peltrax_results_hessian_reference.csv", row.names = FALSE)
