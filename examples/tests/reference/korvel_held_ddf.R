# Satterthwaite degrees of freedom of sleepstudy's fixed effects
# (Reaction = Days, independent random intercepts and slopes of the
# subjects) when PARMS holds the two variance components at 600 and 35: the
# residual variance is the only parameter the fit determines, so the
# inverse information has the held rows zeroed and
#   df = 2 (L Phi L')^2 / (g^2 W),  g = d(L Phi L') / d sigma^2,
# with W = 1 / (half the second derivative of -2 log restricted likelihood
# in sigma^2) at its optimum; Phi = (X'V^-1X)^-1, derivatives by numDeriv.
# The values are far above the residual degrees of freedom (178).
#   Rscript examples/tests/reference/korvel_held_ddf.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(numDeriv))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
X <- cbind(1, d$Days); y <- d$Reaction; groups <- split(seq_along(y), d$Subject)
V_of <- function(t, i) { Z <- cbind(1, d$Days[i]); Z %*% diag(t[1:2]) %*% t(Z) + diag(t[3], length(i)) }
xvx <- function(t) Reduce(`+`, lapply(groups, function(i) t(X[i, ]) %*% solve(V_of(t, i), X[i, ])))
m2rll <- function(t) {
  ld <- 0; A <- 0; b <- 0; c <- 0
  for (i in groups) {
    V <- V_of(t, i); Xi <- X[i, ]
    ld <- ld + as.numeric(determinant(V)$modulus)
    A <- A + t(Xi) %*% solve(V, Xi); b <- b + t(Xi) %*% solve(V, y[i]); c <- c + sum(y[i] * solve(V, y[i]))
  }
  ld + as.numeric(determinant(A)$modulus) + c - as.numeric(t(b) %*% solve(A, b)) + (length(y) - 2) * log(2 * pi)
}
held <- c(600, 35)
s2 <- optimize(function(s) m2rll(c(held, s)), c(100, 2000), tol = 1e-10)$minimum
W <- 1 / (0.5 * hessian(function(s) m2rll(c(held, s)), s2))
df <- sapply(list(c(1, 0), c(0, 1)), function(L) {
  phi <- function(s) { P <- solve(xvx(c(held, s))); sum(L * (P %*% L)) }
  g <- grad(phi, s2)
  2 * phi(s2)^2 / (g * W * g)
})
rows <- data.frame(model = "sleepstudy_held12", quantity = c("df", "df", "covparm"),
                   name = c("Intercept", "Days", "Residual"), value = format(c(df, s2), digits = 17))
write.csv(rows, file.path(out_dir, "korvel_held_ddf.csv"), row.names = FALSE)
