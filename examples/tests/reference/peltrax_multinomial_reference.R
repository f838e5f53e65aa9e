# Reference values for the PELTRAX example of multinomial responses
# (examples/peltrax_multinomial.ovr). The data: the answers ("no", "perhaps",
# "yes") of the first 120 persons of the verbal aggression study to the six
# items of the "want" mode in the "other" situations. Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_multinomial_reference.R examples/data examples/tests/reference SHARED_DATA_DIR
# (the last directory holds the whole verbagg.csv; needed only to make the
# extract once).
# Writes model, quantity, name, value. CI never runs R.
#
# Ordinal models by MASS::polr, which writes P(Y <= j) = F(zeta_j - x'b):
# the cut-points are zeta_j and the fixed effects -b (this system writes
# F(cut_j + x'b)). Nominal model by nnet::multinom with the last level
# ("yes") as reference, polished by Newton steps on the exact log likelihood;
# standard errors from the inverse of its analytic Hessian. The CLASS levels
# of the model are in sorted order with the last one the zero level, so the
# R factors take the last level as their base. "m2ll" is -2 log L.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages({library(MASS); library(nnet); library(numDeriv)})
path <- file.path(data_dir, "verbagg_want.csv")
if (!file.exists(path)) {
  v <- read.csv(file.path(if (length(args) >= 3) args[3] else "../shared/data", "verbagg.csv"))
  w <- v[v$mode == "want" & v$situ == "other" & as.integer(v$id) <= 120, c("id", "Anger", "Gender", "btype", "resp")]
  writeLines(c('"id","Anger","Gender","btype","resp"',
               sprintf('"%s",%d,"%s","%s","%s"', w$id, w$Anger, w$Gender, w$btype, w$resp)), path)
}
d <- read.csv(path)
d$resp <- factor(d$resp, levels = c("no", "perhaps", "yes"), ordered = TRUE)
d$Gender <- factor(d$Gender, levels = c("M", "F"))
d$btype <- factor(d$btype, levels = c("shout", "curse", "scold"))
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))
# The Response Profile: the count of each answer.
tab <- table(d$resp)
add("profile", "count", names(tab), as.numeric(tab))

# Ordinal: cut-points named by their level, then Anger, GenderF, btypecurse,
# btypescold. polr's fit is polished by Newton steps on the exact log
# likelihood (numDeriv Hessian of its analytic gradient); standard errors
# from the inverse of that Hessian.
Xo <- model.matrix(~ Anger + Gender + btype, d)[, -1]
yo <- as.integer(d$resp)
links <- list(logistic = list(F = plogis, f = dlogis),
              probit = list(F = pnorm, f = dnorm),
              cloglog = list(F = function(x) -expm1(-exp(x)), f = function(x) exp(x - exp(x))))
for (m in names(links)) {
  L <- links[[m]]
  cum <- function(q) {
    e <- as.vector(Xo %*% q[3:6])
    cbind(0, L$F(q[1] - e), L$F(q[2] - e), 1)
  }
  onll <- function(q) {
    C <- cum(q)
    -sum(log(C[cbind(seq_along(yo), yo + 1)] - C[cbind(seq_along(yo), yo)]))
  }
  ograd <- function(q) {
    e <- as.vector(Xo %*% q[3:6])
    D <- cbind(0, L$f(q[1] - e), L$f(q[2] - e), 0)
    C <- cum(q)
    p <- C[cbind(seq_along(yo), yo + 1)] - C[cbind(seq_along(yo), yo)]
    up <- D[cbind(seq_along(yo), yo + 1)]; lo <- D[cbind(seq_along(yo), yo)]
    g1 <- -sum(((yo + 1 == 2) * up - (yo == 2) * lo) / p)
    g2 <- -sum(((yo + 1 == 3) * up - (yo == 3) * lo) / p)
    gb <- colSums(Xo * (up - lo) / p)
    c(g1, g2, gb)
  }
  f <- polr(resp ~ Anger + Gender + btype, data = d, method = m, control = list(reltol = 1e-15, maxit = 10000))
  q <- c(f$zeta, coef(f))
  for (it in 1:10) q <- q - solve(numDeriv::jacobian(ograd, q), ograd(q))
  H <- numDeriv::jacobian(ograd, q); H <- (H + t(H)) / 2
  V <- solve(H)
  nm <- c("no", "perhaps", "Anger", "GenderF", "btypecurse", "btypescold")
  add(m, "m2ll", "", 2 * onll(q))
  add(m, "estimate", nm, c(q[1:2], -q[3:6]))
  add(m, "stderr", nm, sqrt(diag(V)))
  add(m, "gradient_max", "", max(abs(ograd(q))))
  if (m == "logistic") { q_logit <- q; V_logit <- V }
}

# Nominal: reference "yes"; per category "no" and "perhaps" the intercept,
# Anger, GenderF, btypecurse, btypescold.
d$nom <- factor(as.character(d$resp), levels = c("yes", "no", "perhaps"))
X <- model.matrix(~ Anger + Gender + btype, d)
Y <- cbind(d$nom == "no", d$nom == "perhaps")
nll <- function(b) {
  B <- matrix(b, ncol = 2)
  E <- cbind(0, X %*% B)
  lse <- log(rowSums(exp(E)))
  -sum(E[cbind(seq_len(nrow(d)), as.integer(d$nom))] - lse)
}
gh <- function(b) {
  B <- matrix(b, ncol = 2)
  E <- exp(X %*% B); S <- 1 + rowSums(E); P <- E / S
  g <- -as.vector(crossprod(X, Y - P))
  H <- matrix(0, 2 * ncol(X), 2 * ncol(X))
  for (a in 1:2) for (c in 1:2) {
    w <- if (a == c) P[, a] * (1 - P[, a]) else -P[, a] * P[, c]
    H[(a - 1) * ncol(X) + 1:ncol(X), (c - 1) * ncol(X) + 1:ncol(X)] <- crossprod(X, X * w)
  }
  list(g = g, H = H)
}
f <- multinom(nom ~ Anger + Gender + btype, data = d, trace = FALSE, reltol = 1e-14, abstol = 1e-14, maxit = 1000)
b <- as.vector(t(coef(f)))
for (it in 1:20) { s <- gh(b); b <- b - solve(s$H, s$g) }
s <- gh(b)
se <- sqrt(diag(solve(s$H)))
cols <- c("Intercept", "Anger", "GenderF", "btypecurse", "btypescold")
nm <- c(paste0("no:", cols), paste0("perhaps:", cols))
add("glogit", "m2ll", "", 2 * nll(b))
add("glogit", "estimate", nm, b)
add("glogit", "stderr", nm, se)
add("glogit", "gradient_max", "", max(abs(s$g)))

# OUTPUT statistics of the first three answers ("output_logistic",
# "output_glogit"; names "obsI:level"): the linear predictor of each category
# row, its standard error, the probability and its standard error by the
# delta method. Cumulative logit: rows "no" and "perhaps", eta_j = cut_j +
# x'b, probability P(answer <= j) = F(eta_j). Generalized logits: every
# answer, eta_yes = 0, probability exp(eta_j) / sum exp(eta).
lv <- c("no", "perhaps", "yes")
Vb <- solve(s$H)
for (i in 1:3) {
  x <- Xo[i, ]
  for (j in 1:2) {
    g <- c(as.numeric(1:2 == j), -x)
    eta <- q_logit[j] - sum(x * q_logit[3:6])
    se <- sqrt(as.numeric(t(g) %*% V_logit %*% g))
    nm <- paste0("obs", i, ":", lv[j])
    add("output_logistic", "pred", nm, eta)
    add("output_logistic", "stderr", nm, se)
    add("output_logistic", "predmu", nm, plogis(eta))
    add("output_logistic", "stderrmu", nm, se * dlogis(eta))
  }
  xi <- X[i, ]
  B <- matrix(b, ncol = 2)
  e <- c(sum(xi * B[, 1]), sum(xi * B[, 2]), 0)
  p <- exp(e) / sum(exp(e))
  for (j in 1:3) {
    nm <- paste0("obs", i, ":", lv[j])
    # d eta_j / d b and d p_j / d b (b: "no" block, then "perhaps" block).
    ge <- c(if (j == 1) xi else 0 * xi, if (j == 2) xi else 0 * xi)
    gp <- c(p[j] * ((j == 1) - p[1]) * xi, p[j] * ((j == 2) - p[2]) * xi)
    add("output_glogit", "pred", nm, e[j])
    add("output_glogit", "stderr", nm, sqrt(as.numeric(t(ge) %*% Vb %*% ge)))
    add("output_glogit", "predmu", nm, p[j])
    add("output_glogit", "stderrmu", nm, sqrt(as.numeric(t(gp) %*% Vb %*% gp)))
  }
}
write.csv(out, file.path(out_dir, "peltrax_multinomial_reference.csv"), row.names = FALSE)
