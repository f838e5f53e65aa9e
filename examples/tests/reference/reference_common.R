# Shared by the reference scripts: the data and output folders from the
# command line, the collected rows (model, quantity, name, value) and their
# writer, and an lmer control that converges tightly.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
rows <- list()
add <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                           value = format(value, digits = 17),
                                           stringsAsFactors = FALSE)
}
write_reference <- function(file) {
  write.csv(do.call(rbind, rows), file.path(out_dir, file), row.names = FALSE, quote = TRUE)
}
if (requireNamespace("lme4", quietly = TRUE)) {
  tight <- lme4::lmerControl(optimizer = "bobyqa",
                             optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                             check.conv.grad = "ignore")
}

# The Kenward-Roger quantities of the rows L of a dense computation: the
# rank q, A1 and A2 over Theta = L'(L Phi L')^-1 L and Phi P_i Phi (P_i =
# -X'V^-1 V_i V^-1 X), the df, the F scale, the scaled F of L b with the
# adjusted covariance PhiA, the errors of the rows and their p-value.
kr_dense <- function(L, b, Phi, PhiA, P, W) {
  L <- rbind(L)
  q <- qr(L)$rank
  Theta <- t(L) %*% solve(L %*% Phi %*% t(L), L)
  A1 <- A2 <- 0
  for (i in seq_along(P)) for (j in seq_along(P)) {
    ui <- Theta %*% Phi %*% P[[i]] %*% Phi
    uj <- Theta %*% Phi %*% P[[j]] %*% Phi
    A1 <- A1 + W[i, j] * sum(diag(ui)) * sum(diag(uj))
    A2 <- A2 + W[i, j] * sum(ui * t(uj))
  }
  B <- (A1 + 6 * A2) / (2 * q)
  g <- ((q + 1) * A1 - (q + 4) * A2) / ((q + 2) * A2)
  c1 <- g / (3 * q + 2 * (1 - g))
  c2 <- (q - g) / (3 * q + 2 * (1 - g))
  c3 <- (q + 2 - g) / (3 * q + 2 * (1 - g))
  rho <- (1 / q) * ((1 - A2 / q) / (1 - c2 * B))^2 * (1 + c1 * B) / (1 - c3 * B)
  df <- 4 + (q + 2) / (q * rho - 1)
  scale <- df * (1 - A2 / q) / (df - 2)
  est <- L %*% b
  Fv <- drop(t(est) %*% solve(L %*% PhiA %*% t(L), est)) / q
  list(df = df, scale = scale, F = Fv * scale, se = sqrt(diag(L %*% PhiA %*% t(L))),
       est = drop(est), p = pf(Fv * scale, q, df, lower.tail = FALSE))
}

# The knot vector of the procedure's default B-spline of x: t interior knots
# spaced s = range / (t + 1), degree knots below and above continuing the
# spacing, the innermost of them moved to the range's ends less or more
# 1.11e-13 (or the first power of ten above it that moves them); and the
# spacing s.
bspline_knots <- function(x, t, degree) {
  lower <- min(x); upper <- max(x)
  s <- (upper - lower) / (t + 1)
  e <- 1.110223024625157e-13; lo <- lower - e
  while (!(lo < lower)) { e <- e * 10; lo <- lower - e }
  e <- 1.110223024625157e-13; hi <- upper + e
  while (!(hi > upper)) { e <- e * 10; hi <- upper + e }
  list(knots = c(lower - ((degree - 1):1) * s, lo, lower + (1:t) * s, hi, upper + (1:(degree - 1)) * s),
       s = s)
}
