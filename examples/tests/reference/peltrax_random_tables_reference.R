# Reference values for the PELTRAX example of the random-effects tables
# (examples/peltrax_random_tables.ovr): the sleep study with a random
# intercept and slope per subject (unstructured G) fitted by restricted
# maximum likelihood, which the restricted pseudo-likelihood fit of a normal
# response with the identity link is.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_random_tables_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# G and its forms from VarCorr; the solutions from ranef; their prediction
# standard errors from the inverse of the mixed-model equations (dense
# algebra, so the uncertainty of the fixed effects is in them); the marginal
# V of a subject as Z G Z' + sigma^2 I and its forms; the df of the
# solutions N - rank[X Z].
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(lme4))
options(digits = 17)

sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
fit <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, REML = TRUE, control = tight)
vc <- VarCorr(fit)$Subject
G <- matrix(as.numeric(vc), 2, 2)
s2 <- sigma(fit)^2
m <- "sleep"
put_matrix <- function(quantity, M) {
  for (i in seq_len(nrow(M))) for (j in seq_len(ncol(M))) add(m, quantity, sprintf("%d,%d", i, j), M[i, j])
}
L <- t(chol(G))
put_matrix("G", G)
put_matrix("CholG", L)
put_matrix("InvCholG", solve(L))
put_matrix("GCorr", cov2cor(G))
put_matrix("InvG", solve(G))

# Mixed-model equations, subjects in level order, each subject's intercept
# then slope.
X <- model.matrix(~ Days, sleep)
S <- nlevels(sleep$Subject)
Z <- matrix(0, nrow(sleep), 2 * S)
for (k in seq_len(nrow(sleep))) {
  s <- as.integer(sleep$Subject[k])
  Z[k, 2 * s - 1] <- 1
  Z[k, 2 * s] <- sleep$Days[k]
}
Gi <- kronecker(diag(S), solve(G))
C <- rbind(cbind(crossprod(X) / s2, crossprod(X, Z) / s2),
           cbind(crossprod(Z, X) / s2, crossprod(Z) / s2 + Gi))
Ci <- solve(C)
pev <- diag(Ci)[-(1:2)]
re <- ranef(fit)$Subject
u <- as.vector(t(as.matrix(re)))
for (k in seq_along(u)) {
  add(m, "u", as.character(k), u[k])
  add(m, "sepred", as.character(k), sqrt(pev[k]))
}
df <- nrow(sleep) - qr(cbind(X, Z))$rank
add(m, "df", "solution", df)
add(m, "t95", "solution", qt(0.95, df))

# V of the first and second subjects (10 days each).
for (s in 1:2) {
  i <- which(as.integer(sleep$Subject) == s)
  Zs <- cbind(1, sleep$Days[i])
  V <- Zs %*% G %*% t(Zs) + s2 * diag(length(i))
  Lv <- t(chol(V))
  m <- sprintf("subject%d", s)
  put_matrix("V", V)
  put_matrix("CholV", Lv)
  put_matrix("InvCholV", solve(Lv))
  put_matrix("VCorr", cov2cor(V))
  put_matrix("InvV", solve(V))
}

# The Laplace fit of the binomial herd model by glmmTMB: the herds' modes
# and their prediction variances H^-1 + H^-1 A Cov(b) A' H^-1 per herd, H =
# Z'WZ + G^-1 and A = Z'WX with the working weights W = n mu (1 - mu) at
# the conditional means, Cov(b) the fixed effects' block of the inverse
# Hessian of the Laplace likelihood. With the variance's uncertainty too
# ("sepred_full"): H^-1 + d' C d, d the derivatives of the herd's mode by
# (b, g) (-H^-1 A and u / (g^2 H) from the mode's equation) and C the
# covariance of (b, g), glmmTMB's full covariance of (b, log sd) carried to
# g = sd^2.
suppressPackageStartupMessages(library(glmmTMB))
cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$herd <- factor(cbpp$herd, levels = as.character(1:15))
cbpp$period <- factor(cbpp$period)
tmb <- glmmTMB(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = cbpp)
b <- fixef(tmb)$cond
Vb <- vcov(tmb)$cond
uh <- ranef(tmb)$cond$herd[, 1]
g <- as.numeric(VarCorr(tmb)$cond$herd)
Xc <- model.matrix(~ period, cbpp)
hs <- as.integer(cbpp$herd)
eta <- drop(Xc %*% b) + uh[hs]
mu <- plogis(eta)
w <- cbpp$size * mu * (1 - mu)
Vt <- vcov(tmb, full = TRUE)
J <- diag(c(rep(1, length(b)), 2 * g))
C <- J %*% Vt %*% t(J)
m <- "cbpp"
add(m, "G", "1,1", g)
for (s in 1:15) {
  i <- which(hs == s)
  H <- sum(w[i]) + 1 / g
  A <- colSums(w[i] * Xc[i, , drop = FALSE])
  pev <- 1 / H + drop(t(A) %*% Vb %*% A) / H^2
  add(m, "u", as.character(s), uh[s])
  add(m, "sepred", as.character(s), sqrt(pev))
  d <- c(-A / H, uh[s] / (g^2 * H))
  add(m, "sepred_full", as.character(s), sqrt(1 / H + drop(t(d) %*% C %*% d)))
}
write_reference("peltrax_random_tables_reference.csv")
