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
write.csv(out, "peltrax_results_coef_reference.csv", row.names = FALSE)
