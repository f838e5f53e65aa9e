# Reference values for examples/peltrax_start_rside.ovr: models whose only
# covariance structure is on the residual side, fitted from computed starting
# values. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_start_rside_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# cs, ar1: sleepstudy, Reaction ~ Days with compound-symmetric and
# first-order autoregressive residuals within Subject, the residual scale
# profiled; restricted maximum likelihood of nlme::gls.
# poisson: cbpp, incidence ~ period (Poisson, log link) with
# compound-symmetric residuals within herd, both parameters free. Restricted
# pseudo-likelihood written out: about the current fixed effects the
# pseudo-response eta + (y - mu)/mu has covariance
# diag(mu)^-1/2 (s2 I + c J) diag(mu)^-1/2, which gls fits as corCompSymm
# with varFixed(~ 1/mu): var = s2 + c and rho = c / (s2 + c). The loop ends
# when nothing moves by more than 1e-10 relative.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(nlme))
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))
ctl <- glsControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500, msMaxIter = 500)

s <- read.csv(file.path(data_dir, "sleepstudy.csv"))
s$Subject <- factor(s$Subject)
cs <- gls(Reaction ~ Days, s, correlation = corCompSymm(form = ~ 1 | Subject), method = "REML", control = ctl)
v <- cs$sigma^2
rho <- coef(cs$modelStruct$corStruct, unconstrained = FALSE)
add("cs", "estimate", "Intercept", coef(cs)[1]); add("cs", "estimate", "Days", coef(cs)[2])
add("cs", "stderr", "Intercept", sqrt(diag(vcov(cs)))[1]); add("cs", "stderr", "Days", sqrt(diag(vcov(cs)))[2])
add("cs", "covparm", "CS", rho * v); add("cs", "covparm", "Residual", (1 - rho) * v)
add("cs", "criterion", "", -2 * as.numeric(logLik(cs)))

ar <- gls(Reaction ~ Days, s, correlation = corAR1(form = ~ 1 | Subject), method = "REML", control = ctl)
add("ar1", "estimate", "Intercept", coef(ar)[1]); add("ar1", "estimate", "Days", coef(ar)[2])
add("ar1", "stderr", "Intercept", sqrt(diag(vcov(ar)))[1]); add("ar1", "stderr", "Days", sqrt(diag(vcov(ar)))[2])
add("ar1", "covparm", "AR(1)", coef(ar$modelStruct$corStruct, unconstrained = FALSE))
add("ar1", "covparm", "Residual", ar$sigma^2)
add("ar1", "criterion", "", -2 * as.numeric(logLik(ar)))

d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd); d$period <- factor(d$period)
X <- model.matrix(~ period, d)
b <- coef(glm(incidence ~ period, poisson, d))
prev <- c(b, 0, 0)
for (it in 1:200) {
  eta <- drop(X %*% b); mu <- exp(eta)
  d$ystar <- eta + (d$incidence - mu) / mu
  d$w <- 1 / mu
  f <- gls(ystar ~ period, d, correlation = corCompSymm(form = ~ 1 | herd), weights = varFixed(~ w),
           method = "REML", control = ctl)
  b <- coef(f)
  v <- f$sigma^2
  rho <- coef(f$modelStruct$corStruct, unconstrained = FALSE)
  cur <- c(b, (1 - rho) * v, rho * v)
  if (max(abs(cur - prev) / pmax(abs(cur), 1e-8)) < 1e-10) break
  prev <- cur
}
names <- c("Intercept", "period 1", "period 2", "period 3")
for (i in 1:4) add("poisson", "estimate", names[i], b[i])
for (i in 1:4) add("poisson", "stderr", names[i], sqrt(diag(vcov(f)))[i])
add("poisson", "covparm", "Variance", (1 - rho) * v); add("poisson", "covparm", "CS", rho * v)

# The starting values themselves (TECHNIQUE=NONE keeps them): on sleepstudy
# with every seventh row from the fourth left out (sleep_unbalanced.csv,
# written here), Reaction ~ Days with compound-symmetric residuals within
# Subject. The start solves the restricted estimating equations
# sum_k tr(P V_j P V_k) theta_k = y'P V_j P y once at the default values
# theta* (V* = I with the scale profiled; under NOPROFILE the variance at the
# least-squares residual variance and the covariance 0), V_j = I and the
# blocks of ones J.
u <- s[(seq_len(nrow(s)) - 4) %% 7 != 0, ]
write.csv(u, file.path(data_dir, "sleep_unbalanced.csv"), row.names = FALSE)
u$Subject <- factor(u$Subject)
X <- model.matrix(~ Days, u)
y <- u$Reaction
n <- nrow(u)
J <- outer(u$Subject, u$Subject, "==") * 1
Vj <- list(diag(n), J)
start_solution <- function(theta) {
  V <- Reduce(`+`, Map(`*`, theta, Vj))
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  A <- outer(1:2, 1:2, Vectorize(function(j, k) sum(diag(P %*% Vj[[j]] %*% P %*% Vj[[k]]))))
  r <- sapply(1:2, function(j) drop(t(y) %*% P %*% Vj[[j]] %*% P %*% y))
  solve(A, r)
}
st <- start_solution(c(1, 0))
add("start_profiled", "covparm", "Residual", st[1]); add("start_profiled", "covparm", "CS", st[2])
s2 <- sum(lm.fit(X, y)$residuals^2) / (n - 2)
st <- start_solution(c(s2, 0))
add("start_noprofile", "covparm", "Variance", st[1]); add("start_noprofile", "covparm", "CS", st[2])
write.csv(out, file.path(out_dir, "peltrax_start_rside_reference.csv"), row.names = FALSE)
