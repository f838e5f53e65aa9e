# Deletion diagnostics of the random intercept and slope model of the
# sleep-deprivation data at the covariance parameters of the full REML fit
# (no refits): each subject, and each single observation, deleted in turn
# and the generalised least-squares fit redone by brute force.
# Writes korvel_influence_subjects.csv: case, set (subject, or 1-based data
# row), statistic, value.
suppressMessages(library(lme4))
d <- read.csv("../../data/sleepstudy.csv")
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
fit <- lmer(Reaction ~ Days + (Days | Subject), data = d, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
s2 <- sigma(fit)^2
G <- as.matrix(VarCorr(fit)$Subject) / s2   # on the scale of the residual variance
X <- cbind(1, d$Days); y <- d$Reaction; n <- nrow(d); p <- 2
blocks <- split(seq_len(n), d$Subject)
Vstar <- matrix(0, n, n)
for (b in blocks) {
  Z <- cbind(1, d$Days[b])
  Vstar[b, b] <- Z %*% G %*% t(Z) + diag(length(b))
}
Vi <- solve(Vstar)
K <- solve(t(X) %*% Vi %*% X)          # (X'V*^-1X)^-1
beta <- drop(K %*% t(X) %*% Vi %*% y)
stopifnot(all.equal(beta, unname(fixef(fit)), tolerance = 1e-6))
rX <- p; o <- rX
ll <- function(b, s) {                  # REML log likelihood at fixed V*, up to constants
  r <- y - X %*% b
  -0.5 * ((n - o) * log(s) + drop(t(r) %*% Vi %*% r) / s)
}
out <- list()
put <- function(case, set, stat, v) out[[length(out) + 1]] <<- data.frame(case = case, set = set, stat = stat, value = v)
deleted <- function(U) {
  keep <- setdiff(seq_len(n), U)
  Vk <- solve(Vstar[keep, keep])
  KU <- solve(t(X[keep, ]) %*% Vk %*% X[keep, ])
  bU <- drop(KU %*% t(X[keep, ]) %*% Vk %*% y[keep])
  rk <- y[keep] - X[keep, ] %*% bU
  s2U <- drop(t(rk) %*% Vk %*% rk) / (n - length(U) - rX)
  D <- beta - bU
  covB <- s2 * K; covBU <- s2U * KU
  list(beta = bU, s2 = s2U,
       PRESS = sum((y[U] - X[U, , drop = FALSE] %*% bU)^2),
       CookD = drop(t(D) %*% solve(covB) %*% D) / rX,
       MDFFITS = drop(t(D) %*% solve(covBU) %*% D) / rX,
       CovRatio = det(covBU) / det(covB),
       CovTrace = abs(sum(diag(solve(covB) %*% covBU)) - rX),
       RMSE = sqrt(s2U),
       RLD = 2 * (ll(beta, s2) - ll(bU, s2U)))
}
for (s in names(blocks)) {
  r <- deleted(blocks[[s]])
  for (stat in c("PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD")) put("subject", s, stat, r[[stat]])
  put("subject", s, "Parm1", r$beta[1]); put("subject", s, "Parm2", r$beta[2])
}
covB <- s2 * K
for (u in seq_len(n)) {
  r <- deleted(u)
  x <- X[u, ]
  pred <- sum(x * beta)
  v <- s2 * Vstar[u, u] - drop(t(x) %*% covB %*% x)
  put("obs", u, "Predicted", pred)
  put("obs", u, "Residual", y[u] - pred)
  put("obs", u, "Leverage", drop(t(x) %*% K %*% t(X) %*% Vi[, u]))
  put("obs", u, "PRESSres", y[u] - sum(x * r$beta))
  put("obs", u, "Student", (y[u] - pred) / sqrt(v))
  put("obs", u, "RStudent", (y[u] - pred) / sqrt(r$s2 / s2) / sqrt(v))
  put("obs", u, "DFFITS", (pred - sum(x * r$beta)) / sqrt(drop(t(x) %*% covB %*% x) * r$s2 / s2))
  for (stat in c("CookD", "CovRatio", "RMSE", "RLD")) put("obs", u, stat, r[[stat]])
}
# BY Subject: a linear model per subject; each observation deleted in turn
# (set = "subject:row within the subject").
for (s in names(blocks)) {
  f <- lm(Reaction ~ Days, data = d[blocks[[s]], ])
  h <- hatvalues(f); e <- residuals(f); m <- length(e) - 2
  s2 <- sum(e^2) / m; sdel <- (s2 * m - e^2 / (1 - h)) / (m - 1)
  for (i in seq_along(e)) {
    set <- paste0(s, ":", i)
    put("by", set, "CookD", cooks.distance(f)[i])
    put("by", set, "RStudent", rstudent(f)[i])
    put("by", set, "RLD", (e[i] / (1 - h[i]))^2 / sdel[i] - 1 + m * log(sdel[i] / s2))
  }
}
res <- do.call(rbind, out)
write.csv(res, "korvel_influence_subjects.csv", row.names = FALSE)
