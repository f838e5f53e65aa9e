# Reference values for ESTIMATE, CONTRAST and LSMEANS of multinomial
# responses (examples/peltrax_multinomial_lcomb.ovr) on the verbal
# aggression extract examples/data/verbagg_want.csv. Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_multinomial_lcomb_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The fits: MASS::polr (cumulative logit) and nnet::multinom (generalized
# logits against "yes"), each polished by Newton steps on the exact log
# likelihood, the covariance of the estimates the inverse of its Hessian.
# polr writes P(Y <= j) = F(zeta_j - x'b); this system F(cut_j + x'b), so
# cut_j = zeta_j and its slopes are -b. Linear combinations L theta and
# their standard errors sqrt(L V L') are formed by hand; Wald tests are
# (L theta)' (L V L')^-1 (L theta); category probabilities are the softmax of
# the generalized logits with delta-method errors, checked against emmeans
# (mode = "prob") where the two describe the same quantity.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages({library(MASS); library(nnet); library(numDeriv); library(emmeans)})
d <- read.csv(file.path(data_dir, "verbagg_want.csv"))
d$resp <- factor(d$resp, levels = c("no", "perhaps", "yes"), ordered = TRUE)
d$Gender <- factor(d$Gender, levels = c("M", "F"))
d$btype <- factor(d$btype, levels = c("shout", "curse", "scold"))
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))
wald <- function(L, theta, V) {
  e <- L %*% theta
  as.numeric(t(e) %*% solve(L %*% V %*% t(L), e))
}

# ---- Cumulative logit: theta = (cut_no, cut_perhaps, Anger, GenderF,
# btypecurse, btypescold) in this system's signs.
Xo <- model.matrix(~ Anger + Gender + btype, d)[, -1]
yo <- as.integer(d$resp)
cum <- function(q) {
  e <- as.vector(Xo %*% q[3:6])
  cbind(0, plogis(q[1] - e), plogis(q[2] - e), 1)
}
ograd <- function(q) {
  e <- as.vector(Xo %*% q[3:6])
  D <- cbind(0, dlogis(q[1] - e), dlogis(q[2] - e), 0)
  C <- cum(q)
  p <- C[cbind(seq_along(yo), yo + 1)] - C[cbind(seq_along(yo), yo)]
  up <- D[cbind(seq_along(yo), yo + 1)]; lo <- D[cbind(seq_along(yo), yo)]
  c(-sum(((yo + 1 == 2) * up - (yo == 2) * lo) / p), -sum(((yo + 1 == 3) * up - (yo == 3) * lo) / p),
    colSums(Xo * (up - lo) / p))
}
f <- polr(resp ~ Anger + Gender + btype, data = d, control = list(reltol = 1e-15, maxit = 10000))
q <- c(f$zeta, coef(f))
for (it in 1:10) q <- q - solve(numDeriv::jacobian(ograd, q), ograd(q))
H <- numDeriv::jacobian(ograd, q); H <- (H + t(H)) / 2
S <- diag(c(1, 1, -1, -1, -1, -1))
theta <- as.vector(S %*% q)
V <- S %*% solve(H) %*% S
est <- function(model, name, l, ilink = FALSE) {
  e <- sum(l * theta); se <- sqrt(as.numeric(t(l) %*% V %*% l))
  add(model, "estimate", name, e)
  add(model, "stderr", name, se)
  if (ilink) {
    add(model, "mu", name, plogis(e))
    add(model, "stderrmu", name, se * dlogis(e))
  }
}
est("cumulative", "F - M", c(0, 0, 0, 1, 0, 0))
est("cumulative", "no, F curse 20", c(1, 0, 20, 1, 1, 0), TRUE)
est("cumulative", "perhaps, M shout 20", c(0, 1, 20, 0, 0, 0), TRUE)
add("cumulative", "chisq", "btype", wald(rbind(c(0, 0, 0, 0, 1, -1), c(0, 0, 0, 0, 1, 0)), theta, V))
add("cumulative", "chisq", "cut-points", wald(rbind(c(1, -1, 0, 0, 0, 0)), theta, V))
# LS-means of Gender at the mean Anger, btype levels weighted equally, per
# cut-point ("no", "perhaps"); cross-checked with emmeans' linear predictor.
ma <- mean(d$Anger)
em <- suppressMessages(summary(emmeans(f, ~ Gender, mode = "linear.predictor")))
for (j in 1:2) for (g in c("F", "M")) {
  l <- c(j == 1, j == 2, ma, g == "F", 1 / 3, 1 / 3)
  nm <- paste0(c("no", "perhaps")[j], ":", g)
  est("cumulative_lsmeans", nm, l, TRUE)
  ref <- em$emmean[em$cut == c("no|perhaps", "perhaps|yes")[j] & em$Gender == g]
  stopifnot(abs(ref - sum(l * theta)) < 1e-5)
}
# Differences of the btype LS-means: one per pair, the same at every cut-point.
bt <- list(curse = c(1, 0), scold = c(0, 1), shout = c(0, 0))
for (pr in list(c("curse", "scold"), c("curse", "shout"), c("scold", "shout")))
  est("cumulative_diffs", paste0(pr[1], "-", pr[2]), c(0, 0, 0, 0, bt[[pr[1]]] - bt[[pr[2]]]))

# ---- Generalized logits against "yes": per category "no" and "perhaps" the
# intercept, Anger, GenderF, btypecurse, btypescold (b in that order, "no"
# block first).
d$nom <- factor(as.character(d$resp), levels = c("yes", "no", "perhaps"))
X <- model.matrix(~ Anger + Gender + btype, d)
Y <- cbind(d$nom == "no", d$nom == "perhaps")
gh <- function(b) {
  B <- matrix(b, ncol = 2)
  E <- exp(X %*% B); P <- E / (1 + rowSums(E))
  g <- -as.vector(crossprod(X, Y - P))
  H <- matrix(0, 2 * ncol(X), 2 * ncol(X))
  for (a in 1:2) for (c in 1:2) {
    w <- if (a == c) P[, a] * (1 - P[, a]) else -P[, a] * P[, c]
    H[(a - 1) * ncol(X) + 1:ncol(X), (c - 1) * ncol(X) + 1:ncol(X)] <- crossprod(X, X * w)
  }
  list(g = g, H = H)
}
m <- multinom(nom ~ Anger + Gender + btype, data = d, trace = FALSE, reltol = 1e-14, abstol = 1e-14, maxit = 1000)
b <- as.vector(t(coef(m)))
for (it in 1:20) { s <- gh(b); b <- b - solve(s$H, s$g) }
Vb <- solve(gh(b)$H)
lv <- c("no", "perhaps")
# A row x over (Intercept, Anger, GenderF, btypecurse, btypescold): its two
# logits, their covariance, and the probabilities of "no" and "perhaps".
glogit <- function(name, x, model, ilink = FALSE) {
  L <- rbind(c(x, 0 * x), c(0 * x, x))
  e <- as.vector(L %*% b); Q <- L %*% Vb %*% t(L)
  p <- exp(e) / (1 + sum(exp(e)))
  for (k in 1:2) {
    nm <- paste0(name, ":", lv[k])
    add(model, "estimate", nm, e[k])
    add(model, "stderr", nm, sqrt(Q[k, k]))
    if (ilink) {
      g <- p[k] * ((1:2 == k) - p)
      add(model, "mu", nm, p[k])
      add(model, "stderrmu", nm, sqrt(as.numeric(t(g) %*% Q %*% g)))
    }
  }
  p
}
invisible(glogit("F - M", c(0, 0, 1, 0, 0), "glogit"))
p <- glogit("F curse 20", c(1, 20, 1, 1, 0), "glogit", TRUE)
ep <- summary(emmeans(m, ~ nom | Gender * btype, at = list(Anger = 20), mode = "prob"))
ref <- ep$prob[ep$Gender == "F" & ep$btype == "curse"]
stopifnot(max(abs(ref[2:3] - p)) < 1e-5)
Lb <- rbind(c(0, 0, 0, 1, -1), c(0, 0, 0, 1, 0))
Lall <- rbind(cbind(Lb, 0 * Lb), cbind(0 * Lb, Lb))
add("glogit", "chisq", "btype", wald(Lall, b, Vb))
add("glogit", "chisq", "btype:no", wald(cbind(Lb, 0 * Lb), b, Vb))
add("glogit", "chisq", "btype:perhaps", wald(cbind(0 * Lb, Lb), b, Vb))
for (g in c("F", "M")) glogit(g, c(1, ma, g == "F", 1 / 3, 1 / 3), "glogit_lsmeans", TRUE)
for (pr in list(c("curse", "scold"), c("curse", "shout"), c("scold", "shout")))
  glogit(paste0(pr[1], "-", pr[2]), c(0, 0, 0, bt[[pr[1]]] - bt[[pr[2]]]), "glogit_diffs")
write.csv(out, file.path(out_dir, "peltrax_multinomial_lcomb_reference.csv"), row.names = FALSE)
