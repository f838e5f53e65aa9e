# Reference values for the PELTRAX example of empirical covariances by
# subjects (examples/peltrax_inference_sandwich.ovr). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_inference_sandwich_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value: the quantity is the kind of the
# empirical covariance (CR0 plain, CR1p times m/(m - p), ROOT, FIRORES,
# FIROEEQ, MBN) or "model" for the model-based covariance; the name
# "se:<column>", "cov:<row>,<column>" or "se:<estimate label>".
# CI never runs R.
#
# Each fit's final linear mixed model is formed densely: V = Z G Z' + R and
# the residuals r = y* - X b of its (pseudo-)responses y*. The scores of the
# subjects are g_i = X_i' V_i^-1 r_i, with the residual first scaled by the
# inverse square root of A = I - V_i^-1 X_i S X_i' (through its singular
# value decomposition, ROOT), or g_i = X_i' (V_i - X_i S X_i')^-1 r_i
# (FIRORES), or each component k scaled by (1 - min(b, K_kk))^(-1/2) with
# K = X_i' V_i^-1 X_i S (FIROEEQ(b)); S = (X'V^-1X)^-1 and the sandwich
# S (sum g_i g_i') S. MBN adds its small-sample factor and the term
# delta max(r, tr(S M)/k) S.
#
# sleep: the sleep study by REML (lme4, random intercept and slope per
# subject, unstructured); the plain sandwich also against clubSandwich's CR0
# and CR1p (printed, not written).
# cbpp: the binomial model of the cbpp herds by restricted pseudo-likelihood,
# the doubly iterative scheme written out (linearise about the fixed effects
# and the random-effects solutions, fit the linear mixed model of the
# pseudo-data by REML with the residual scale fixed at 1, repeat until the
# largest relative change is below 1e-10); its final pseudo-data are formed at
# the final solutions.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lme4); library(nlme) })
options(digits = 17)

sandwich_dense <- function(X, V, r, cl, kind, bound = 0.75) {
  Vi <- solve(V)
  S <- solve(t(X) %*% Vi %*% X)
  p <- ncol(X)
  M <- matrix(0, p, p)
  m <- 0
  for (s in unique(cl)) {
    i <- which(cl == s)
    Xs <- X[i, , drop = FALSE]; Vs <- V[i, i, drop = FALSE]; rs <- r[i]
    Vsi <- solve(Vs)
    if (kind == "FIRORES") {
      g <- t(Xs) %*% solve(Vs - Xs %*% S %*% t(Xs), rs)
    } else if (kind == "ROOT") {
      A <- diag(length(i)) - Vsi %*% Xs %*% S %*% t(Xs)
      sv <- svd(A)
      w <- ifelse(abs(sv$d) > 1.110223024625157e-12, 1 / sqrt(sv$d), 0)
      g <- t(Xs) %*% Vsi %*% (sv$v %*% (w * (t(sv$u) %*% rs)))
    } else {
      g <- t(Xs) %*% Vsi %*% rs
      if (kind == "FIROEEQ") {
        dd <- 1 - pmin(bound, diag(t(Xs) %*% Vsi %*% Xs %*% S))
        g <- g * ifelse(dd > 1.110223024625157e-12, sqrt(1 / dd), 0)
      }
    }
    M <- M + g %*% t(g)
    m <- m + 1
  }
  if (kind == "CR1p" && m > p) M <- M * m / (m - p)
  B <- S %*% M %*% S
  if (kind == "MBN") {
    # D = 2, R = 1, with the degrees-of-freedom factor; N observations.
    N <- nrow(X); k <- p
    h <- if (N != m) { if (m > 1 && N > k) (N - 1) / (m - 1) * m / (N - k) else 1 } else if (m > k) m / (m - k) else 1
    delta <- if (m > 3 * k) k / (m - k) else 1 / 2
    B <- h * B + delta * max(1, sum(diag(S %*% M)) / k) * S
  }
  list(B = B, S = S)
}

put_cov <- function(model, quantity, B, cols, rows_l) {
  for (i in seq_along(cols)) {
    add(model, quantity, paste0("se:", cols[i]), sqrt(B[i, i]))
    for (j in 1:i) add(model, quantity, paste0("cov:", cols[i], ",", cols[j]), B[i, j])
  }
  for (n in names(rows_l)) {
    l <- rows_l[[n]]
    add(model, quantity, paste0("se:", n), sqrt(drop(t(l) %*% B %*% l)))
  }
}

kinds <- c("CR0", "CR1p", "ROOT", "FIRORES", "FIROEEQ", "MBN")

# --- sleep study, REML -------------------------------------------------------
ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ss$Subject <- factor(ss$Subject, levels = unique(ss$Subject))
m1 <- lmer(Reaction ~ Days + (Days | Subject), ss, REML = TRUE, control = tight)
X <- getME(m1, "X")
Z <- as.matrix(getME(m1, "Z"))
s2 <- sigma(m1)^2
G <- as.matrix(crossprod(getME(m1, "Lambdat"))) * s2
V <- Z %*% G %*% t(Z) + s2 * diag(nrow(ss))  # G: block diagonal over the subjects
r <- ss$Reaction - drop(X %*% fixef(m1))
rows_sleep <- list("day 5" = c(1, 5))
for (kind in kinds) {
  sw <- sandwich_dense(X, V, r, ss$Subject, kind, bound = if (kind == "FIROEEQ") 0.5 else 0.75)
  put_cov("sleep", kind, sw$B, c("Intercept", "Days"), rows_sleep)
}
put_cov("sleep", "model", sw$S, c("Intercept", "Days"), rows_sleep)
if (requireNamespace("clubSandwich", quietly = TRUE)) {
  ml <- lme(Reaction ~ Days, random = ~ Days | Subject, data = ss, method = "REML",
            control = lmeControl(msTol = 1e-14, tolerance = 1e-12, opt = "optim"))
  cr0 <- as.matrix(clubSandwich::vcovCR(ml, type = "CR0"))
  cat("sleep CR0 against clubSandwich (lme):", max(abs(sqrt(diag(cr0)) /
      sqrt(diag(sandwich_dense(X, V, r, ss$Subject, "CR0")$B)) - 1)), "\n")
}

# --- cbpp, binomial, RSPL ----------------------------------------------------
d <- read.csv(file.path(data_dir, "cbpp.csv"))
d$herd <- factor(d$herd, levels = unique(d$herd))
d$period <- factor(d$period)
contrasts(d$period) <- contr.treatment(4, base = 4)
X <- model.matrix(~ period, d)
Z <- model.matrix(~ herd - 1, d)
ZZ <- Z %*% t(Z)
n <- nrow(d)
fam <- binomial()
y <- d$incidence / d$size
linearise <- function(b, u) {
  eta <- drop(X %*% b + Z %*% u)
  mu <- fam$linkinv(eta); slope <- fam$mu.eta(eta)
  w <- slope^2 / (fam$variance(mu) / d$size)
  list(z = eta + (y - mu) / slope, w = w)
}
score <- function(t, z, w) {
  Vi <- solve(t * ZZ + diag(1 / w))
  XVX <- t(X) %*% Vi %*% X
  P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
  Pz <- P %*% z
  sum(P * ZZ) - drop(t(Pz) %*% ZZ %*% Pz)
}
b <- coef(glm(cbind(incidence, size - incidence) ~ period, family = fam, data = d))
u <- rep(0, ncol(Z))
theta <- 0.5
for (it in 1:200) {
  ln <- linearise(b, u)
  th <- uniroot(score, c(theta / 8, theta * 8), z = ln$z, w = ln$w, tol = 1e-15, maxiter = 1000)$root
  Vi <- solve(th * ZZ + diag(1 / ln$w))
  bn <- drop(solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% ln$z))
  un <- drop(th * t(Z) %*% Vi %*% (ln$z - X %*% bn))
  old <- c(b, theta); new <- c(bn, th)
  b <- bn; u <- un; theta <- th
  mm <- (abs(old) + abs(new)) / 2
  if (it > 1 && max(abs(old - new)[mm > 1e-12] / mm[mm > 1e-12]) < 1e-10) break
}
cat("cbpp RSPL:", b, theta, "after", it, "iterations\n")
ln <- linearise(b, u)
V <- theta * ZZ + diag(1 / ln$w)
r <- ln$z - drop(X %*% b)
rows_cbpp <- list("period 1 vs 2" = c(0, 1, -1, 0))
cols <- c("Intercept", "period1", "period2", "period3")
for (kind in kinds) {
  sw <- sandwich_dense(X, V, r, d$herd, kind, bound = if (kind == "FIROEEQ") 0.5 else 0.75)
  put_cov("cbpp", kind, sw$B, cols, rows_cbpp)
}
put_cov("cbpp", "model", sw$S, cols, rows_cbpp)
write_reference("peltrax_inference_sandwich_reference.csv")
