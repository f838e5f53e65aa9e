# Deletion diagnostics of a linear model without random effects
# (examples/data/influence.csv), for the Influence table of KORVEL:
#   single observations (REML and ML, weighted and unweighted),
#   sets of two observations (brute-force refits without each pair).
# Writes korvel_influence_reference.csv: case, obs (1-based data row or the
# pair "i j"), statistic, value.
d <- read.csv("../../data/influence.csv")
# The last level is the reference, as in the less-than-full-rank parameters
# of KORVEL (Intercept, g a, g b, g c = 0, x).
d$g <- relevel(factor(d$g), ref = "c")
d$row <- seq_len(nrow(d))
out <- list()
put <- function(case, obs, stat, v) out[[length(out) + 1]] <<- data.frame(case = case, obs = obs, stat = stat, value = v)

single <- function(case, weighted, ml) {
  u <- d[!is.na(d$y) & !is.na(d$x) & (!weighted | d$w > 0), ]
  fit <- if (weighted) lm(y ~ g + x, data = u, weights = w) else lm(y ~ g + x, data = u)
  n <- nrow(u); r <- fit$rank
  w <- if (weighted) u$w else rep(1, n)
  e <- residuals(fit); h <- hatvalues(fit)
  m <- if (ml) n else n - r
  s2 <- sum(w * e^2) / m
  press <- e / (1 - h)
  sdel <- (s2 * m - w * e^2 / (1 - h)) / (m - 1)
  rst <- sqrt(w / (1 - h)) * e / sqrt(sdel)
  # REML agrees with lm()'s own influence measures.
  if (!ml) {
    im <- influence.measures(fit)$infmat
    stopifnot(all.equal(unname(rst), unname(rstudent(fit))),
              all.equal(unname(sqrt(sdel)), unname(lm.influence(fit)$sigma)),
              all.equal(unname(w * h * press^2 / (r * s2)), unname(cooks.distance(fit))),
              all.equal(unname(sqrt(h / (1 - h)) * rst), unname(im[, "dffit"])),
              all.equal(unname((sdel / s2)^r / (1 - h)), unname(im[, "cov.r"])))
  }
  est <- coef(fit) - t(dfbeta(fit))
  for (i in seq_len(n)) {
    o <- u$row[i]
    put(case, o, "Predicted", fitted(fit)[i])
    put(case, o, "Residual", e[i])
    put(case, o, "Leverage", h[i])
    put(case, o, "PRESSres", press[i])
    put(case, o, "Student", e[i] / sqrt(s2 * (1 - h[i]) / w[i]))
    put(case, o, "RMSE", sqrt(sdel[i]))
    put(case, o, "RStudent", rst[i])
    put(case, o, "CookD", w[i] * h[i] * press[i]^2 / (r * s2))
    put(case, o, "DFFITS", sqrt(h[i] / (1 - h[i])) * rst[i])
    put(case, o, "CovRatio", (sdel[i] / s2)^r / (1 - h[i]))
    put(case, o, "LD", w[i] * (press[i] / sqrt(sdel[i]))^2 - 1 + m * log(sdel[i] / s2))
    parm <- c(est[1:3, i], 0, est[4, i])
    for (k in 1:5) put(case, o, paste0("Parm", k), parm[k])
  }
}
single("reml", FALSE, FALSE)
single("ml", FALSE, TRUE)
single("wreml", TRUE, FALSE)

# Pairs: every two used observations deleted, the fit redone without them.
u <- d[!is.na(d$y) & !is.na(d$x), ]
fit <- lm(y ~ g + x, data = u)
n <- nrow(u); r <- fit$rank; m <- n - r
X <- model.matrix(fit); b <- coef(fit); s2 <- sum(residuals(fit)^2) / m
K <- solve(crossprod(X))
reml_ll <- function(Xm, y) {
  # Profiled REML log likelihood of y ~ Xm.
  f <- lm.fit(Xm, y); nn <- length(y); rr <- f$rank
  s <- sum(f$residuals^2) / (nn - rr)
  -0.5 * ((nn - rr) * log(2 * pi * s) + (nn - rr) + as.numeric(determinant(crossprod(Xm))$modulus))
}
ll_at <- function(Xm, y, beta, s) {
  # REML log likelihood of the full data at (beta, s).
  nn <- length(y); rr <- ncol(Xm)
  -0.5 * ((nn - rr) * log(2 * pi * s) + sum((y - Xm %*% beta)^2) / s + as.numeric(determinant(crossprod(Xm))$modulus))
}
full_ll <- ll_at(X, u$y, b, s2)
pairs <- combn(n, 2)
for (c in seq_len(ncol(pairs))) {
  U <- pairs[, c]
  f <- lm.fit(X[-U, , drop = FALSE], u$y[-U])
  if (f$rank < r) next
  bU <- f$coefficients
  s2U <- sum(f$residuals^2) / (n - 2 - r)
  KU <- solve(crossprod(X[-U, ]))
  db <- b - bU
  tag <- paste(u$row[U], collapse = " ")
  put("pairs", tag, "PRESS", sum((u$y[U] - X[U, , drop = FALSE] %*% bU)^2))
  put("pairs", tag, "CookD", as.numeric(t(db) %*% solve(s2 * K) %*% db) / r)
  put("pairs", tag, "MDFFITS", as.numeric(t(db) %*% solve(s2U * KU) %*% db) / r)
  put("pairs", tag, "CovRatio", det(s2U * KU) / det(s2 * K))
  put("pairs", tag, "CovTrace", abs(sum(diag(solve(s2 * K) %*% (s2U * KU))) - r))
  put("pairs", tag, "RMSE", sqrt(s2U))
  put("pairs", tag, "RLD", 2 * (full_ll - ll_at(X, u$y, bU, s2U)))
}
res <- do.call(rbind, out)
write.csv(res, "korvel_influence_reference.csv", row.names = FALSE)
