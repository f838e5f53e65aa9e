# Reference adjusted p-values and critical values of the dodevad extension's
# methods on three small families (balanced, unbalanced, correlated means).
# Run from this folder: Rscript multcomp_adjust.R
suppressMessages({library(mvtnorm); library(multcomp)})
options(digits = 15)
alg <- GenzBretz(maxpts = 2e6, abseps = 1e-6, releps = 0)
qalg <- GenzBretz(maxpts = 2e6, abseps = 1e-5, releps = 0)
scen <- list(
  list(est = c(10, 12.5, 11, 14.2), V = diag(0.64, 4), df = 20),
  list(est = c(3.1, 4.0, 2.2, 5.1, 3.6), V = diag(c(0.3, 0.5, 0.25, 0.6, 0.4)), df = 15),
  list(est = c(1.0, 1.8, 0.4, 2.5),
       V = matrix(c(0.50, 0.10, 0.05, 0.12, 0.10, 0.40, 0.08, 0.02,
                    0.05, 0.08, 0.60, 0.09, 0.12, 0.02, 0.09, 0.45), 4), df = 12))
contrasts <- function(n, kind) {
  if (kind == -1) {
    K <- NULL
    for (i in 1:(n - 1)) for (j in (i + 1):n) { r <- rep(0, n); r[i] <- 1; r[j] <- -1; K <- rbind(K, r) }
    return(K)
  }
  if (kind %in% c(-2, -3, -4)) { K <- NULL; for (k in 2:n) { r <- rep(0, n); r[k] <- 1; r[1] <- -1; K <- rbind(K, r) }; return(K) }
  if (kind == -5) return(diag(n) - 1 / n)
  diag(n)
}
out <- list()
for (s in seq_along(scen)) {
  S <- scen[[s]]; n <- length(S$est)
  for (kind in c(-1, -2, -3, -4, -5, -6)) {
    K <- contrasts(n, kind); rownames(K) <- NULL
    C <- K %*% S$V %*% t(K); se <- sqrt(diag(C)); est <- drop(K %*% S$est); t <- est / se
    R <- cov2cor(C); m <- nrow(K); df <- S$df
    alt <- if (kind == -3) "greater" else if (kind == -4) "less" else "two.sided"
    two <- alt == "two.sided"
    u <- if (kind == -4) -t else if (kind == -3) t else abs(t)
    raw <- if (two) 2 * pt(abs(t), df, lower.tail = FALSE) else pt(u, df, lower.tail = FALSE)
    tail <- if (two) "both.tails" else "lower.tail"
    pmax_ <- function(R, x) {
      lo <- if (two) rep(-x, nrow(R)) else rep(-Inf, nrow(R))
      1 - pmvt(lo, rep(x, nrow(R)), corr = R, df = df, algorithm = alg)
    }
    qmax_ <- function(R) qmvt(0.95, tail = tail, corr = R, df = df, algorithm = qalg, ptol = 1e-5)$quantile
    rank <- qr(C, tol = 1e-9)$rank
    add <- function(method, stepdown, tol, crit, p)
      out[[length(out) + 1]] <<- c(s, kind, method, stepdown, tol, crit, p, rep(NA, 10 - length(p)))
    # exact: Tukey(-Kramer) for pairs, the multivariate t otherwise
    if (kind == -1) {
      add(0, 0, 1e-6, qtukey(0.95, n, df) / sqrt(2), ptukey(sqrt(2) * abs(t), n, df, lower.tail = FALSE))
    } else {
      tol <- if (s == 3 && kind %in% c(-2, -3, -4)) 2e-3 else 5e-5
      add(0, 0, tol, qmax_(R), sapply(u, function(x) pmax_(R, x)))
    }
    add(-1, 0, 1e-9, qt(1 - 0.05 / (if (two) 2 * m else m), df), pmin(1, m * raw))
    add(-2, 0, 1e-9, qt(1 - (1 - 0.95^(1 / m)) / (if (two) 2 else 1), df), 1 - (1 - raw)^m)
    add(-3, 0, 5e-5, qmax_(diag(m)), sapply(u, function(x) pmax_(diag(m), x)))
    add(-4, 0, 1e-9, sqrt(rank * qf(0.95, rank, df)),
        ifelse(u > 0, pf(u^2 / rank, rank, df, lower.tail = FALSE), 1))
    add(-6, 0, 1e-9, qt(1 - 0.05 / (if (two) 2 else 1), df), raw)
    # step-down: Holm, Holm-Sidak, and free step-down over the remaining set
    add(-1, 1, 1e-9, qt(1 - 0.05 / (if (two) 2 * m else m), df), p.adjust(raw, "holm"))
    o <- order(-u); hs <- numeric(m); run <- 0
    for (k in seq_len(m)) { run <- max(run, 1 - (1 - raw[o[k]])^(m - k + 1)); hs[o[k]] <- run }
    add(-2, 1, 1e-9, qt(1 - (1 - 0.95^(1 / m)) / (if (two) 2 else 1), df), hs)
    if (!(s == 3 && kind %in% c(-2, -3, -4)) && kind != -1) {
      g <- glht(parm(S$est, S$V, df = df), linfct = K, alternative = alt)
      set.seed(1)
      fr <- summary(g, test = adjusted("free"))$test$pvalues
      add(0, 1, 1e-4, qmax_(R), as.numeric(fr))
    }
  }
}
w <- max(sapply(out, length))
tab <- t(sapply(out, function(r) c(r, rep(NA, w - length(r)))))
colnames(tab) <- c("scenario", "kind", "method", "stepdown", "tol", "crit", paste0("p", 1:(w - 6)))
write.csv(tab, "multcomp_adjust.csv", row.names = FALSE, na = "NaN")
