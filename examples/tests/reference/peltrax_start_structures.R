# Restricted likelihoods written out by hand for the fits of
# test_peltrax_start_structures.cpp: -2 REML log likelihood
#   log|V| + log|X'V^-1 X| + r'V^-1 r + (N - p) log(2 pi),
# V block-diagonal over subjects, minimised by optim from several starts.
# Run from the checkout: Rscript examples/tests/reference/peltrax_start_structures.R
reml_fn <- function(X, y, groups) {
  p <- ncol(X)
  function(Vs) {
    ld <- 0; XtVX <- matrix(0, p, p); XtVy <- rep(0, p); ytVy <- 0
    for (k in seq_along(groups)) {
      s <- groups[[k]]
      ch <- tryCatch(chol(Vs[[k]]), error = function(e) NULL)
      if (is.null(ch)) return(1e10)
      Xi <- backsolve(ch, X[s, , drop = FALSE], transpose = TRUE)
      yi <- backsolve(ch, y[s], transpose = TRUE)
      ld <- ld + 2 * sum(log(diag(ch)))
      XtVX <- XtVX + crossprod(Xi); XtVy <- XtVy + crossprod(Xi, yi); ytVy <- ytVy + sum(yi^2)
    }
    ch <- tryCatch(chol(XtVX), error = function(e) NULL)
    if (is.null(ch)) return(1e10)
    beta <- solve(XtVX, XtVy)
    ld + 2 * sum(log(diag(ch))) + ytVy - sum(XtVy * beta) + (length(y) - p) * log(2 * pi)
  }
}
# optim from each start, polished by repeated BFGS and Nelder-Mead runs.
best <- function(f, starts) {
  out <- NULL
  for (s in starts) {
    o <- optim(s, f, method = "BFGS", control = list(maxit = 20000, reltol = 1e-15))
    for (k in 1:6) {
      o <- optim(o$par, f, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-15))
      o <- optim(o$par, f, method = "BFGS", control = list(maxit = 20000, reltol = 1e-16))
    }
    if (is.null(out) || o$value < out$value) out <- o
  }
  out
}
lower_chol <- function(t, k) { L <- matrix(0, k, k); L[lower.tri(L, diag = TRUE)] <- t; L %*% t(L) }
out <- NULL
add <- function(model, value) out <<- rbind(out, data.frame(model = model, quantity = "m2ll", name = "", value = value))

# Orthodont: intercept and slope per subject, any 2 x 2 G, and a residual.
o <- read.csv("examples/data/orthodont.csv")
for (inter in c(FALSE, TRUE)) {
  X <- if (inter) model.matrix(~ age * Sex, o) else model.matrix(~ age + Sex, o)
  g <- split(seq_len(nrow(o)), o$Subject)
  f <- reml_fn(X, o$distance, g)
  obj <- function(t) {
    G <- lower_chol(t[1:3], 2)
    f(lapply(g, function(s) { Z <- cbind(1, o$age[s]); Z %*% G %*% t(Z) + exp(t[4]) * diag(length(s)) }))
  }
  r <- best(obj, list(c(2, -0.1, 0.2, 0.5), c(1, 0, 0.1, 0)))
  add(if (inter) "orthodont_interaction" else "orthodont", r$value)
}

# Orthodont R-side LIN(2): R = t1 I + t2 T, T the neighbouring ages.
X <- model.matrix(~ Sex, o)
g <- split(seq_len(nrow(o)), o$Subject)
f <- reml_fn(X, o$distance, g)
Tn <- matrix(0, 4, 4); Tn[cbind(2:4, 1:3)] <- 1; Tn <- Tn + t(Tn)
r <- best(function(t) f(lapply(g, function(s) t[1] * diag(4) + t[2] * Tn)), list(c(5, 1), c(4, 2)))
add("orthodont_lin2", r$value)

# ss2: the sleep study without the first subject's day-3 row; R over the
# ten days per subject.
d <- read.csv("examples/data/ss2.csv")
X <- model.matrix(~ Days, d)
g <- split(seq_len(nrow(d)), d$Subject)
f <- reml_fn(X, d$Reaction, g)
sub <- function(M, s) M[d$Days[s] + 1, d$Days[s] + 1, drop = FALSE]
un_start <- function() {
  S <- cov(matrix(read.csv("examples/data/sleepstudy.csv")$Reaction, ncol = 10, byrow = TRUE))
  t(chol(S))[lower.tri(S, diag = TRUE)]
}
r <- best(function(t) { U <- lower_chol(t, 10); f(lapply(g, function(s) sub(U, s))) }, list(un_start()))
add("ss2_chol", r$value)
# The same orthodontic models by ML (the Laplace fits of a normal response):
# lme4.
library(lme4)
ctl <- lmerControl(optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-10))
add("orthodont_ml", -2 * as.numeric(logLik(lmer(distance ~ age + Sex + (age | Subject), o, REML = FALSE, control = ctl))))
add("orthodont_interaction_ml",
    -2 * as.numeric(logLik(lmer(distance ~ age * Sex + (age | Subject), o, REML = FALSE, control = ctl))))
write.csv(out, "examples/tests/reference/peltrax_start_structures.csv", row.names = FALSE)
print(out, digits = 15)
