# Reference step-down adjusted p-values of all pairwise and control
# comparisons: free step-down, Holm, and the logically constrained forms
# (Shaffer for Bonferroni, Westfall's truncated closed test for the
# multivariate t). Run from this folder: Rscript multcomp_stepdown.R
suppressMessages({library(mvtnorm); library(multcomp)})
options(digits = 15)
scen <- list(
  list(est = c(3.1, 4.0, 2.2, 5.1), V = diag(c(0.3, 0.5, 0.25, 0.6)), df = 15),
  list(est = c(1.0, 1.8, 0.4, 2.5),
       V = matrix(c(0.50, 0.10, 0.05, 0.12, 0.10, 0.40, 0.08, 0.02,
                    0.05, 0.08, 0.60, 0.09, 0.12, 0.02, 0.09, 0.45), 4), df = 12))
pairs <- function(n) {
  K <- NULL
  for (i in 1:(n - 1)) for (j in (i + 1):n) { r <- rep(0, n); r[i] <- 1; r[j] <- -1; K <- rbind(K, r) }
  K
}
control <- function(n) { K <- NULL; for (k in 2:n) { r <- rep(0, n); r[k] <- 1; r[1] <- -1; K <- rbind(K, r) }; K }
out <- list()
add <- function(s, kind, method, type, tol, p)
  out[[length(out) + 1]] <<- c(s, kind, method, type, tol, p, rep(NA, 10 - length(p)))
for (s in seq_along(scen)) {
  S <- scen[[s]]
  for (kind in c(-1, -2)) {
    K <- if (kind == -1) pairs(length(S$est)) else control(length(S$est))
    rownames(K) <- NULL
    g <- glht(parm(S$est, S$V, df = S$df), linfct = K)
    sm <- function(type) {
      set.seed(1)
      as.numeric(summary(g, test = adjusted(type, abseps = 1e-5, maxpts = 1e6))$test$pvalues)
    }
    # method: -1 Bonferroni, 0 exact maximum; type: 1 free, 2 logical
    add(s, kind, -1, 1, 1e-9, sm("holm"))
    add(s, kind, -1, 2, 1e-9, sm("Shaffer"))
    add(s, kind, 0, 1, 1e-4, sm("free"))
    add(s, kind, 0, 2, 1e-4, sm("Westfall"))
  }
}
tab <- do.call(rbind, out)
colnames(tab) <- c("scenario", "kind", "method", "type", "tol", paste0("p", 1:10))
write.csv(tab, "multcomp_stepdown.csv", row.names = FALSE, na = "NaN")
