# Deletion diagnostics by the levels of a CLASS variable that no effect of
# the model uses, for the Influence table of KORVEL:
#   levels of g in a straight-line fit of y on x (examples/data/influence.csv),
#     every level deleted and the fit redone by least squares;
#   levels of Sex in a random-intercept model of the orthodontic growth data,
#     every level deleted and the generalised least-squares fit redone at the
#     covariance parameters of the full REML fit;
#   the same levels deleted and the model fitted again to convergence.
# Writes korvel_influence_levels.csv: case, set (the level), statistic, value.
suppressMessages(library(lme4))
out <- list()
put <- function(case, set, stat, v) out[[length(out) + 1]] <<- data.frame(case = case, set = set, stat = stat, value = v)

# Statistics of deleting the rows U from a GLS fit with V = s2 * Vstar held
# fixed; r the rank of X, REML.
gls_deletion <- function(X, y, Vstar, U) {
  n <- nrow(X); r <- qr(X)$rank
  Vi <- solve(Vstar)
  K <- solve(t(X) %*% Vi %*% X)
  beta <- drop(K %*% t(X) %*% Vi %*% y)
  e <- y - X %*% beta
  s2 <- drop(t(e) %*% Vi %*% e) / (n - r)
  ll <- function(b, s) { rr <- y - X %*% b; -0.5 * ((n - r) * log(s) + drop(t(rr) %*% Vi %*% rr) / s) }
  keep <- setdiff(seq_len(n), U)
  Vk <- solve(Vstar[keep, keep])
  KU <- solve(t(X[keep, ]) %*% Vk %*% X[keep, ])
  bU <- drop(KU %*% t(X[keep, ]) %*% Vk %*% y[keep])
  rk <- y[keep] - X[keep, ] %*% bU
  s2U <- drop(t(rk) %*% Vk %*% rk) / (length(keep) - r)
  D <- beta - bU
  covB <- s2 * K; covBU <- s2U * KU
  list(beta = bU, Nobs = length(U),
       PRESS = sum((y[U] - X[U, , drop = FALSE] %*% bU)^2),
       CookD = drop(t(D) %*% solve(covB) %*% D) / r,
       MDFFITS = drop(t(D) %*% solve(covBU) %*% D) / r,
       CovRatio = det(covBU) / det(covB),
       CovTrace = abs(sum(diag(solve(covB) %*% covBU)) - r),
       RMSE = sqrt(s2U),
       RLD = 2 * (ll(beta, s2) - ll(bU, s2U)))
}
stats <- c("Nobs", "PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD")

# Levels of g, y on x: the observations with y and x present (the one with a
# zero weight counts: the model has no WEIGHT statement).
d <- read.csv("../../data/influence.csv")
u <- d[!is.na(d$y) & !is.na(d$x), ]
X <- cbind(1, u$x)
for (g in sort(unique(u$g))) {
  r <- gls_deletion(X, u$y, diag(nrow(u)), which(u$g == g))
  for (s in stats) put("lm_g", g, s, r[[s]])
  for (k in 1:2) put("lm_g", g, paste0("Parm", k), r$beta[k])
}

# Levels of Sex, random intercept per subject, at the full-data parameters.
o <- read.csv("../../data/orthodont.csv")
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12))
fit <- lmer(distance ~ age + (1 | Subject), data = o, REML = TRUE, control = ctl)
s2 <- sigma(fit)^2
g <- as.numeric(VarCorr(fit)$Subject) / s2
Vstar <- g * outer(o$Subject, o$Subject, "==") + diag(nrow(o))
X <- cbind(1, o$age)
for (sx in sort(unique(o$Sex))) {
  r <- gls_deletion(X, o$distance, Vstar, which(o$Sex == sx))
  for (s in stats) put("gls_sex", sx, s, r[[s]])
  for (k in 1:2) put("gls_sex", sx, paste0("Parm", k), r$beta[k])
}
# The same levels deleted and the model fitted again.
for (sx in sort(unique(o$Sex))) {
  f <- lmer(distance ~ age + (1 | Subject), data = o[o$Sex != sx, ], REML = TRUE, control = ctl)
  put("refit_sex", sx, "Parm1", fixef(f)[1]); put("refit_sex", sx, "Parm2", fixef(f)[2])
  put("refit_sex", sx, "CovP1", as.numeric(VarCorr(f)$Subject)); put("refit_sex", sx, "CovP2", sigma(f)^2)
}
res <- do.call(rbind, out)
write.csv(res, "korvel_influence_levels.csv", row.names = FALSE)
