# Reference values for the conditional standard errors of the category rows
# of PELTRAX OUTPUT after the Laplace fit of the ordered answers of
# verbagg_want (cumulative logit, random intercept per person; the model of
# peltrax_multinomial_ml_reference.R, whose functions and fit this script
# repeats). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_multinomial_ml_output_reference.R examples/data examples/tests/reference
# Writes obs, level, quantity, value. CI never runs R.
#
# At the estimates: every person's mode u by Newton's method, its inverse
# Hessian P (the curvature of the person's log joint density at the mode),
# the derivatives D of the modes by all parameters (cut-points, slopes, s2)
# by numerical differentiation of the mode search, and C twice the inverse
# Hessian of -2 log L over all parameters. The prediction error of u has
# variance P + D'CD and covariance D'C with the estimates; for category j
# of an answer with row w = [e_j, x] the conditional prediction variance is
#   w'C_b w + 2 w'C_b. D' + P + D'CD
# (C_b the fixed-effects block, C_b. its rows).
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(numDeriv))

d <- read.csv(file.path(data_dir, "verbagg_want.csv"))
d$resp <- factor(d$resp, levels = c("no", "perhaps", "yes"), ordered = TRUE)
d$Gender <- factor(d$Gender, levels = c("M", "F"))
d$btype <- factor(d$btype, levels = c("shout", "curse", "scold"))
X <- model.matrix(~ Anger + Gender + btype, d)[, -1]
y <- as.integer(d$resp)
K <- 3
person <- as.integer(factor(d$id, levels = unique(d$id)))
S <- max(person)

obs_terms <- function(cuts, yk, eta) {
  up <- c(cuts, Inf)[yk]
  lo <- c(-Inf, cuts)[yk]
  a <- up + eta
  b <- lo + eta
  Fa <- ifelse(is.finite(a), plogis(a), 1)
  Fb <- ifelse(is.finite(b), plogis(b), 0)
  fa <- ifelse(is.finite(a), dlogis(a), 0)
  fb <- ifelse(is.finite(b), dlogis(b), 0)
  ga <- ifelse(is.finite(a), fa * (1 - 2 * Fa), 0)
  gb <- ifelse(is.finite(b), fb * (1 - 2 * Fb), 0)
  D <- ifelse(is.finite(a), Fa, 1) - Fb
  D <- ifelse(!is.finite(a), plogis(-b), ifelse(!is.finite(b), Fa, D))
  r <- (fa - fb) / D
  list(l = log(D), d1 = r, d2 = (ga - gb) / D - r^2)
}

modes <- function(cuts, beta, s2) {
  eta_f <- as.vector(X %*% beta)
  u <- numeric(S)
  for (it in 1:100) {
    t <- obs_terms(cuts, y, eta_f + u[person])
    g <- as.vector(rowsum(t$d1, person)) - u / s2
    h <- -as.vector(rowsum(t$d2, person)) + 1 / s2
    step <- g / h
    u <- u + step
    if (max(abs(step)) < 1e-14) break
  }
  u
}

# The Laplace approximation of -2 log L.
neg2ll <- function(par) {
  cuts <- par[1:2]; beta <- par[3:6]; s2 <- par[7]
  if (s2 <= 0 || any(diff(cuts) <= 0)) return(Inf)
  u <- modes(cuts, beta, s2)
  t <- obs_terms(cuts, y, as.vector(X %*% beta) + u[person])
  H <- -as.vector(rowsum(t$d2, person)) + 1 / s2
  -2 * sum(as.vector(rowsum(t$l, person)) - u^2 / (2 * s2) - 0.5 * log(H * s2))
}

cum <- cumsum(table(y))[1:(K - 1)] / length(y)
start <- c(qlogis(cum), rep(0, 4), 0)
fit <- nlminb(start, function(p) neg2ll(c(p[1:6], exp(p[7]))),
              control = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 500, eval.max = 2000))
par <- c(fit$par[1:6], exp(fit$par[7]))
for (it in 1:5) par <- par - solve(hessian(neg2ll, par), grad(neg2ll, par))
stopifnot(max(abs(grad(neg2ll, par))) < 1e-6)
C <- 2 * solve(hessian(neg2ll, par))
cuts <- par[1:2]; beta <- par[3:6]; s2 <- par[7]
u <- modes(cuts, beta, s2)
D <- jacobian(function(q) modes(q[1:2], q[3:6], q[7]), par)
t_u <- obs_terms(cuts, y, as.vector(X %*% beta) + u[person])
P <- 1 / (-as.vector(rowsum(t_u$d2, person)) + 1 / s2)

rows_of <- function(i, j) c(as.numeric(1:2 == j), X[i, ])
p <- 6
out <- data.frame(obs = integer(), level = character(), quantity = character(), value = numeric())
for (i in 1:6) {
  for (j in 1:2) {
    w <- rows_of(i, j)
    s <- person[i]
    eta_c <- sum(w * par[1:6]) + u[s]
    pc <- drop(t(w) %*% C[1:p, 1:p] %*% w) + 2 * sum(w * (C[1:p, ] %*% D[s, ])) +
      P[s] + drop(t(D[s, ]) %*% C %*% D[s, ])
    lev <- c("no", "perhaps")[j]
    out[nrow(out) + 1, ] <- list(i, lev, "pred", eta_c)
    out[nrow(out) + 1, ] <- list(i, lev, "stderr", sqrt(pc))
    out[nrow(out) + 1, ] <- list(i, lev, "stderrmu", sqrt(pc) * dlogis(eta_c))
  }
}
out$value <- sapply(out$value, function(v) format(v, digits = 17))
write.csv(out, file.path(out_dir, "peltrax_multinomial_ml_output_reference.csv"), row.names = FALSE)
