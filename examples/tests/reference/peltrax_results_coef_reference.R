# The L matrices of the Type 1, 2 and 3 hypotheses of a two-way model with
# interaction (examples/data/twoway.csv, three unbalanced levels of A and B,
# no empty cell) and of the same model with a covariate, in the
# overparameterised columns: Intercept, A (3), B (3), A*B (9, A slowest)
# [, x]. Each hypothesis is written by its row space, as the reduced row
# echelon form of:
#   Type 1: X_F' (I - P_before) X, P_before the projection on the effects before F;
#   Type 2: X_F' (I - P_C) X, C the effects that do not contain F;
#   Type 3: the rows of (S'S)^-1 S' X of F's columns in the sum-to-zero
#           coding S of the same model (every cell is filled).
# Run from this folder: Rscript peltrax_results_coef_reference.R
d <- read.csv("../../data/twoway.csv", stringsAsFactors = TRUE)
ind <- function(f) sapply(levels(f), function(l) as.numeric(f == l))
XA <- ind(d$A); XB <- ind(d$B)
XAB <- do.call(cbind, lapply(1:3, function(i) XA[, i] * XB))
one <- matrix(1, nrow(d), 1)
proj <- function(M) if (ncol(M) == 0) 0 * diag(nrow(d)) else M %*% MASS::ginv(crossprod(M)) %*% t(M)
rref <- function(M, tol = 1e-9) {
  M <- as.matrix(M); r <- 1
  for (c in seq_len(ncol(M))) {
    if (r > nrow(M)) break
    piv <- which.max(abs(M[r:nrow(M), c])) + r - 1
    if (abs(M[piv, c]) < tol) next
    tmp <- M[r, ]; M[r, ] <- M[piv, ]; M[piv, ] <- tmp
    M[r, ] <- M[r, ] / M[r, c]
    for (i in seq_len(nrow(M))) if (i != r) M[i, ] <- M[i, ] - M[i, c] * M[r, ]
    r <- r + 1
  }
  M <- M[seq_len(r - 1), , drop = FALSE]
  M[abs(M) < tol] <- 0
  M
}
out <- data.frame(model = character(), quantity = character(), name = character(), value = character())
add <- function(model, quantity, M) {
  for (i in seq_len(nrow(M))) for (j in seq_len(ncol(M)))
    out[nrow(out) + 1, ] <<- list(model, quantity, paste(i, j, sep = ","), format(M[i, j], digits = 17))
  out[nrow(out) + 1, ] <<- list(model, quantity, "rank", as.character(nrow(M)))
}
models <- list(
  twoway = list(X = list(Intercept = one, A = XA, B = XB, "A*B" = XAB),
                contains = list(Intercept = c("A", "B", "A*B"), A = "A*B", B = "A*B", "A*B" = c())),
  covariate = list(X = list(Intercept = one, A = XA, B = XB, "A*B" = XAB, x = matrix(d$x)),
                   contains = list(Intercept = c("A", "B", "A*B", "x"), A = "A*B", B = "A*B", "A*B" = c(), x = c())))
op <- options(contrasts = c("contr.sum", "contr.poly"))
sum_fit <- list(twoway = model.matrix(~ A * B, d), covariate = model.matrix(~ A * B + x, d))
sum_cols <- function(S, effect) {
  a <- attr(S, "assign"); lab <- c("(Intercept)", attr(terms(if (ncol(S) > 9) ~ A * B + x else ~ A * B), "term.labels"))
  which(lab[a + 1] == sub("\\*", ":", if (effect == "Intercept") "(Intercept)" else effect))
}
for (m in names(models)) {
  Xs <- models[[m]]$X; X <- do.call(cbind, Xs); names_ <- names(Xs)
  for (k in seq_along(Xs)) {
    f <- names_[k]; XF <- Xs[[k]]
    before <- if (k == 1) matrix(0, nrow(d), 0) else do.call(cbind, Xs[seq_len(k - 1)])
    add(m, paste0("Type1 ", f), rref(t(XF) %*% (diag(nrow(d)) - proj(before)) %*% X))
    others <- setdiff(names_, c(f, models[[m]]$contains[[f]]))
    C <- if (length(others)) do.call(cbind, Xs[others]) else matrix(0, nrow(d), 0)
    add(m, paste0("Type2 ", f), rref(t(XF) %*% (diag(nrow(d)) - proj(C)) %*% X))
    S <- sum_fit[[m]]
    add(m, paste0("Type3 ", f), rref((solve(crossprod(S)) %*% t(S) %*% X)[sum_cols(S, f), , drop = FALSE]))
  }
}
options(op)

# A multinomial response (examples/data/verbagg_want.csv, answers "no",
# "perhaps", "yes"; resp = Anger Gender btype Gender*btype). The estimates
# are laid out by response function: a cumulative logit has the two
# cut-points, then the design columns after the intercept; generalized logits
# (reference "yes") design column c of function f at position 2 (c - 1) + f.
# A hypothesis over the design columns is spread over that layout: for
# generalized logits once per function (the Kronecker product with I2), for
# cumulative logits its intercept-free rows on the slopes.
# "Chisq Type3 <effect>" is the Wald chi-square of the effect from fits by
# maximum likelihood in sum-to-zero coding (every cell is filled): the
# cumulative logit by MASS::polr and the generalized logits by
# nnet::multinom, each polished by Newton steps on its exact log likelihood
# with the covariance from the inverse of the Hessian; the statistic is
# b_F' V_F^-1 b_F over the effect's coefficients (all functions).
suppressMessages({library(MASS); library(nnet); library(numDeriv)})
v <- read.csv("../../data/verbagg_want.csv", stringsAsFactors = TRUE)
v$resp <- factor(v$resp, levels = c("no", "perhaps", "yes"), ordered = TRUE)
Xv <- list(Intercept = matrix(1, nrow(v), 1), Anger = matrix(v$Anger), Gender = ind(v$Gender),
           btype = ind(v$btype))
Xv[["Gender*btype"]] <- do.call(cbind, lapply(1:2, function(i) Xv$Gender[, i] * Xv$btype))
Xfull <- do.call(cbind, Xv)
contains <- list(Intercept = c("Anger", "Gender", "btype", "Gender*btype"), Anger = c(), Gender = "Gender*btype",
                 btype = "Gender*btype", "Gender*btype" = c())
op <- options(contrasts = c("contr.sum", "contr.poly"))
Sv <- model.matrix(~ Anger + Gender * btype, v)
sum_effect <- c("(Intercept)", "Anger", "Gender", "btype", "Gender:btype")[attr(Sv, "assign") + 1]
n <- nrow(v)
for (k in seq_along(Xv)) {
  f <- names(Xv)[k]
  if (f == "Intercept") next
  before <- do.call(cbind, Xv[seq_len(k - 1)])
  others <- setdiff(names(Xv), c(f, contains[[f]]))
  L <- list(Type1 = t(Xv[[f]]) %*% (diag(n) - proj(before)) %*% Xfull,
            Type2 = t(Xv[[f]]) %*% (diag(n) - proj(do.call(cbind, Xv[others]))) %*% Xfull,
            Type3 = (solve(crossprod(Sv)) %*% t(Sv) %*% Xfull)[sum_effect == sub("\\*", ":", f), , drop = FALSE])
  for (type in names(L)) {
    add("cumulative", paste(type, f), rref(cbind(matrix(0, nrow(L[[type]]), 2), L[[type]][, -1, drop = FALSE])))
    add("glogit", paste(type, f), rref(kronecker(L[[type]], diag(2))))
  }
}
# Maximum likelihood in sum-to-zero coding.
Xs <- Sv[, -1]
yo <- as.integer(v$resp)
cum <- function(q) {
  e <- as.vector(Xs %*% q[-(1:2)])
  cbind(0, plogis(q[1] - e), plogis(q[2] - e), 1)
}
onll <- function(q) {
  C <- cum(q)
  -sum(log(C[cbind(seq_len(n), yo + 1)] - C[cbind(seq_len(n), yo)]))
}
ograd <- function(q) {
  e <- as.vector(Xs %*% q[-(1:2)])
  D <- cbind(0, dlogis(q[1] - e), dlogis(q[2] - e), 0)
  C <- cum(q)
  p <- C[cbind(seq_len(n), yo + 1)] - C[cbind(seq_len(n), yo)]
  up <- D[cbind(seq_len(n), yo + 1)]; lo <- D[cbind(seq_len(n), yo)]
  c(-sum(((yo + 1 == 2) * up - (yo == 2) * lo) / p), -sum(((yo + 1 == 3) * up - (yo == 3) * lo) / p),
    colSums(Xs * (up - lo) / p))
}
pf <- polr(resp ~ Anger + Gender * btype, data = v, control = list(reltol = 1e-15, maxit = 10000))
q <- c(pf$zeta, coef(pf))
for (it in 1:10) q <- q - solve(numDeriv::jacobian(ograd, q), ograd(q))
H <- numDeriv::jacobian(ograd, q); Vq <- solve((H + t(H)) / 2)
v$nom <- factor(as.character(v$resp), levels = c("yes", "no", "perhaps"))
Y <- cbind(v$nom == "no", v$nom == "perhaps")
gh <- function(b) {
  B <- matrix(b, ncol = 2)
  E <- exp(Sv %*% B); S <- 1 + rowSums(E); P <- E / S
  H <- matrix(0, 2 * ncol(Sv), 2 * ncol(Sv))
  for (a in 1:2) for (c in 1:2) {
    w <- if (a == c) P[, a] * (1 - P[, a]) else -P[, a] * P[, c]
    H[(a - 1) * ncol(Sv) + 1:ncol(Sv), (c - 1) * ncol(Sv) + 1:ncol(Sv)] <- crossprod(Sv, Sv * w)
  }
  list(g = -as.vector(crossprod(Sv, Y - P)), H = H)
}
mf <- multinom(nom ~ Anger + Gender * btype, data = v, trace = FALSE, reltol = 1e-14, abstol = 1e-14, maxit = 1000)
b <- as.vector(t(coef(mf)))
for (it in 1:20) { s <- gh(b); b <- b - solve(s$H, s$g) }
Vb <- solve(gh(b)$H)
options(op)
wald <- function(est, V, at) as.numeric(t(est[at]) %*% solve(V[at, at], est[at]))
for (f in c("Anger", "Gender", "btype", "Gender*btype")) {
  cols <- which(sum_effect == sub("\\*", ":", f))
  add("cumulative", paste("Chisq Type3", f), matrix(wald(q, Vq, 2 + cols - 1)))
  add("glogit", paste("Chisq Type3", f), matrix(wald(b, Vb, c(cols, ncol(Sv) + cols))))
}
write.csv(out, "peltrax_results_coef_reference.csv", row.names = FALSE)
