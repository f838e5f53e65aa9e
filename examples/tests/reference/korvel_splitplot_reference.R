# Reference values for the split-plot example (examples/korvel_splitplot.ovr):
# contrasts, estimates (one over a whole-plot effect), LS-means, their
# Tukey-adjusted differences and sliced tests under Kenward-Roger. Run on a
# development machine:
#   Rscript examples/tests/reference/korvel_splitplot_reference.R examples/data examples/tests/reference
# Writes korvel_splitplot_reference.csv: model, quantity, name, value. CI never runs R.
#
# The fit is the cell-means form y ~ 0 + A:B + (1 | wp): the same REML fit as
# the over-parameterized model, and every estimable function of the example
# is a combination c of the nine cell means. Kenward-Roger takes W, the
# asymptotic covariance of (sigma_wp^2, sigma^2), as twice the inverse
# Hessian of -2 log L_R (observed information, in closed form) by the dense
# formulas, which
# are checked against pbkrtest with pbkrtest's own (expected) W.
suppressPackageStartupMessages({
  library(lme4); library(pbkrtest); library(numDeriv)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
rows <- list()
add <- function(quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = "splitplot", quantity = quantity, name = name,
                                           value = format(value, digits = 17),
                                           stringsAsFactors = FALSE)
}
d <- read.csv(file.path(data_dir, "splitplot.csv"), colClasses = c(wp = "character"))
d$A <- factor(d$A); d$B <- factor(d$B); d$wp <- factor(d$wp)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
fit <- lmer(y ~ 0 + A:B + (1 | wp), data = d, REML = TRUE, control = tight)
X <- as.matrix(getME(fit, "X")); Z <- as.matrix(getME(fit, "Z")); y <- getME(fit, "y")
cells <- colnames(X)  # "A1:B1", "A2:B1", ... (A fastest)
cell <- function(a, b) which(cells == paste0("A", a, ":B", b))
cm <- function(f) { v <- rep(0, 9); for (a in 1:3) for (b in 1:3) v[cell(a, b)] <- f(a, b); v }

# Dense Kenward-Roger pieces.
s2 <- sigma(fit)^2; g <- as.numeric(VarCorr(fit)$wp)
dV <- list(Z %*% t(Z), diag(nrow(X)))
Vof <- function(th) th[1] * dV[[1]] + th[2] * dV[[2]]
reml <- function(th) {
  V <- Vof(th); Vi <- solve(V); XVX <- t(X) %*% Vi %*% X
  b <- solve(XVX, t(X) %*% Vi %*% y); r <- y - X %*% b
  as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
}
theta <- c(g, s2)
# lme4's optimum is polished by Newton steps on the REML criterion (closed
# form gradient tr(P V_i) - y'P V_i P y and the observed Hessian below): the
# fit is flat in the residual variance, where lme4 stops about 1e-7 away.
Pof <- function(th) {
  Vi <- solve(Vof(th)); Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X) %*% t(X) %*% Vi
}
for (it in 1:6) {
  P <- Pof(theta)
  gr <- sapply(1:2, function(i) sum(diag(P %*% dV[[i]])) - as.numeric(t(y) %*% P %*% dV[[i]] %*% P %*% y))
  H <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2)
    H[i, j] <- -sum(diag(P %*% dV[[i]] %*% P %*% dV[[j]])) +
      2 * as.numeric(t(y) %*% P %*% dV[[i]] %*% P %*% dV[[j]] %*% P %*% y)
  theta <- theta - solve(H, gr)
}
stopifnot(reml(theta) <= reml(c(as.numeric(VarCorr(fit)$wp), sigma(fit)^2)) + 1e-12)
g <- theta[1]; s2 <- theta[2]
kr_dense <- function(W) {
  V <- Vof(theta); Vi <- solve(V)
  Phi <- solve(t(X) %*% Vi %*% X)
  P <- lapply(dV, function(D) t(X) %*% Vi %*% D %*% Vi %*% X)
  Lambda <- 0 * Phi
  for (i in 1:2) for (j in 1:2) {
    Q <- t(X) %*% Vi %*% dV[[i]] %*% Vi %*% dV[[j]] %*% Vi %*% X
    Lambda <- Lambda + W[i, j] * (Q - P[[i]] %*% Phi %*% P[[j]])
  }
  list(Phi = Phi, PhiA = Phi + 2 * Phi %*% Lambda %*% Phi,
       D = lapply(P, function(Pi) Phi %*% Pi %*% Phi), W = W)
}
# The dense formulas with pbkrtest's own W reproduce vcovAdj at lme4's optimum.
theta_polished <- theta
theta <- c(as.numeric(VarCorr(fit)$wp), sigma(fit)^2)
adj <- vcovAdj(fit)
chk <- kr_dense(attr(adj, "W"))
stopifnot(max(abs(chk$PhiA - as.matrix(adj))) < 1e-7 * max(abs(as.matrix(adj))))
theta <- theta_polished
kr_df <- function(kr, L) {
  L <- matrix(L, nrow = if (is.matrix(L)) nrow(L) else 1)
  l <- nrow(L); W <- kr$W
  Theta <- t(L) %*% solve(L %*% kr$Phi %*% t(L)) %*% L
  A1 <- 0; A2 <- 0
  for (i in 1:2) for (j in 1:2) {
    A1 <- A1 + W[i, j] * sum(diag(Theta %*% kr$D[[i]])) * sum(diag(Theta %*% kr$D[[j]]))
    A2 <- A2 + W[i, j] * sum(diag(Theta %*% kr$D[[i]] %*% Theta %*% kr$D[[j]]))
  }
  B <- (A1 + 6 * A2) / (2 * l)
  gg <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
  c1 <- gg / (3 * l + 2 * (1 - gg)); c2 <- (l - gg) / (3 * l + 2 * (1 - gg))
  c3 <- (l + 2 - gg) / (3 * l + 2 * (1 - gg))
  Estar <- 1 / (1 - A2 / l)
  Vstar <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
  rho <- Vstar / (2 * Estar^2)
  df <- 4 + (l + 2) / (l * rho - 1)
  c(df = df, scale = if (l == 1) 1 else df / (Estar * (df - 2)))
}
# The observed Hessian of -2 log L_R in closed form (V linear in theta):
# H_ij = -tr(P V_i P V_j) + 2 y'P V_i P V_j P y; checked against numDeriv.
V <- Vof(theta); Vi <- solve(V)
P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X) %*% t(X) %*% Vi
H <- matrix(0, 2, 2)
for (i in 1:2) for (j in 1:2)
  H[i, j] <- -sum(diag(P %*% dV[[i]] %*% P %*% dV[[j]])) +
    2 * as.numeric(t(y) %*% P %*% dV[[i]] %*% P %*% dV[[j]] %*% P %*% y)
stopifnot(max(abs(H - hessian(reml, theta))) < 1e-5 * max(abs(H)))
kr <- kr_dense(2 * solve(H))
Vi <- solve(Vof(theta))
b <- as.vector(solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% y))
u <- as.vector(g * t(Z) %*% Vi %*% (y - X %*% b))
names(u) <- colnames(Z)

# The fit itself.
add("reml", "-2 Res Log Likelihood", REMLcrit(fit))
add("covparm", "Intercept wp", g)
add("covparm", "Residual", s2)

# The solution of the over-parameterized model (the last level of each CLASS
# variable set to zero) as combinations of the cell means: Intercept mu33,
# A a mu_a3 - mu33, B b mu_3b - mu33, A*B ab mu_ab - mu_a3 - mu_3b + mu33;
# rows 1 .. 16 in the order of the solution table. Its Kenward-Roger
# standard errors and df, and the adjusted covariance.
sol <- list(cm(function(a, b) (a == 3) * (b == 3)))
for (k in 1:3) sol[[length(sol) + 1]] <- if (k < 3) cm(function(a, b) (a == k) * (b == 3) - (a == 3) * (b == 3)) else rep(0, 9)
for (k in 1:3) sol[[length(sol) + 1]] <- if (k < 3) cm(function(a, b) (a == 3) * (b == k) - (a == 3) * (b == 3)) else rep(0, 9)
for (i in 1:3) for (j in 1:3)
  sol[[length(sol) + 1]] <- if (i < 3 && j < 3)
    cm(function(a, b) (a == i) * (b == j) - (a == i) * (b == 3) - (a == 3) * (b == j) + (a == 3) * (b == 3)) else rep(0, 9)
for (i in seq_along(sol)) {
  c <- sol[[i]]
  add("solutionf", i, sum(c * b))
  if (any(c != 0)) {
    add("solutionf_stderr", i, sqrt(as.numeric(t(c) %*% kr$PhiA %*% c)))
    add("solutionf_df", i, kr_df(kr, c)[["df"]])
  }
  for (j in seq_along(sol)) add("covb", paste(i, j), as.numeric(t(c) %*% kr$PhiA %*% sol[[j]]))
}
contrast <- function(name, L) {
  L <- matrix(L, nrow = if (is.matrix(L)) nrow(L) else 1)
  d <- kr_df(kr, L); l <- nrow(L)
  e <- L %*% b
  chisq <- as.numeric(t(e) %*% solve(L %*% kr$PhiA %*% t(L)) %*% e)
  f <- chisq / l * d[["scale"]]
  add("contrast_numdf", name, l)
  add("contrast_dendf", name, d[["df"]])
  add("contrast_chisq", name, chisq)
  add("contrast_f", name, f)
  add("contrast_probchisq", name, pchisq(chisq, l, lower.tail = FALSE))
  add("contrast_probf", name, pf(f, l, d[["df"]], lower.tail = FALSE))
}
estimate <- function(name, c, alpha = 0.05) {
  e <- sum(c * b); se <- sqrt(as.numeric(t(c) %*% kr$PhiA %*% c)); df <- kr_df(kr, c)[["df"]]
  t <- e / se; q <- qt(1 - alpha / 2, df)
  add("estimate", name, e); add("estimate_stderr", name, se); add("estimate_df", name, df)
  add("estimate_t", name, t); add("estimate_probt", name, 2 * pt(-abs(t), df))
  add("estimate_lower", name, e - q * se); add("estimate_upper", name, e + q * se)
}
contrast("A linear", cm(function(a, b) c(-1, 0, 1)[a] / 3))
contrast("A", rbind(cm(function(a, b) c(1, -1, 0)[a] / 3), cm(function(a, b) c(0, 1, -1)[a] / 3)))
contrast("B within A1", rbind(cm(function(a, b) (a == 1) * c(1, -1, 0)[b]),
                              cm(function(a, b) (a == 1) * c(0, 1, -1)[b])))
estimate("A1 mean", cm(function(a, b) (a == 1) / 3))
estimate("A1 - A2", cm(function(a, b) c(1, -1, 0)[a] / 3), alpha = 0.1)

# The estimate over a whole-plot effect: cell (1,1) plus the first plot's
# random effect, its variance from the inverse of the mixed-model equations
# (unadjusted). Its Kenward-Roger df: the formulas above with Phi the inverse
# of the equations (joint over b and u) and D_i its derivative in theta_i,
# in closed form (checked against numDeriv).
Cof <- function(th) {
  rbind(cbind(t(X) %*% X, t(X) %*% Z), cbind(t(Z) %*% X, t(Z) %*% Z + th[2] / th[1] * diag(ncol(Z)))) / th[2]
}
C <- Cof(theta)
Ci <- solve(C)
dC <- list(-rbind(cbind(0 * t(X) %*% X, 0 * t(X) %*% Z), cbind(0 * t(Z) %*% X, diag(ncol(Z)) / g^2)),
           -rbind(cbind(t(X) %*% X, t(X) %*% Z), cbind(t(Z) %*% X, t(Z) %*% Z)) / s2^2)
dCi <- lapply(dC, function(D) -Ci %*% D %*% Ci)
for (i in 1:2) {
  num <- matrix(jacobian(function(th) as.vector(solve(Cof(th))), theta)[, i], nrow(Ci))
  stopifnot(max(abs(num - dCi[[i]])) < 1e-6 * max(abs(dCi[[i]])))
}
kr_joint <- list(Phi = Ci, D = dCi, W = kr$W)
for (m in seq_along(u)) {
  add("ranef", names(u)[m], u[m])
  add("ranef_se", names(u)[m], sqrt(Ci[ncol(X) + m, ncol(X) + m]))
}
lu <- rep(0, ncol(Z)); lu[which(names(u) == "1_1")] <- 1
lfull <- c(cm(function(a, b) (a == 1) * (b == 1)), lu)
e <- sum(lfull * c(b, u)); se <- sqrt(as.numeric(t(lfull) %*% Ci %*% lfull))
df <- kr_df(kr_joint, lfull)[["df"]]
# A contrast of two rows over (b, u): cell (1,1) plus once and twice the
# first plot's effect; its F scaled by Kenward-Roger's lambda.
L2 <- rbind(lfull, c(cm(function(a, b) (a == 1) * (b == 1)), 2 * lu))
e2 <- L2 %*% c(b, u)
d2 <- kr_df(kr_joint, L2)
chisq2 <- as.numeric(t(e2) %*% solve(L2 %*% Ci %*% t(L2)) %*% e2)
f2 <- chisq2 / 2 * d2[["scale"]]
add("contrast_numdf", "Plot 1_1 twice", 2); add("contrast_dendf", "Plot 1_1 twice", d2[["df"]])
add("contrast_chisq", "Plot 1_1 twice", chisq2); add("contrast_f", "Plot 1_1 twice", f2)
add("contrast_probchisq", "Plot 1_1 twice", pchisq(chisq2, 2, lower.tail = FALSE))
add("contrast_probf", "Plot 1_1 twice", pf(f2, 2, d2[["df"]], lower.tail = FALSE))
q <- qt(0.975, df)
add("estimate", "Plot 1_1 at B1", e); add("estimate_stderr", "Plot 1_1 at B1", se)
add("estimate_df", "Plot 1_1 at B1", df); add("estimate_t", "Plot 1_1 at B1", e / se)
add("estimate_probt", "Plot 1_1 at B1", 2 * pt(-abs(e / se), df))
add("estimate_lower", "Plot 1_1 at B1", e - q * se); add("estimate_upper", "Plot 1_1 at B1", e + q * se)

# LS-means of A and B (equal weights over the cells), the differences of
# all pairs with Tukey adjustment at the df of the effect's Type 3 test,
# and of A*B with its slices by A.
lsm <- function(effect, rowsf, n, type3) {
  Ls <- t(sapply(1:n, rowsf))
  dfe <- kr_df(kr, type3)[["df"]]
  for (i in 1:n) {
    c <- Ls[i, ]; e <- sum(c * b); se <- sqrt(as.numeric(t(c) %*% kr$PhiA %*% c))
    df <- kr_df(kr, c)[["df"]]; nm <- paste(effect, i)
    add("lsmean", nm, e); add("lsmean_stderr", nm, se); add("lsmean_df", nm, df)
    add("lsmean_t", nm, e / se)
    add("lsmean_lower", nm, e - qt(0.975, df) * se); add("lsmean_upper", nm, e + qt(0.975, df) * se)
  }
  for (i in 1:(n - 1)) for (j in (i + 1):n) {
    c <- Ls[i, ] - Ls[j, ]; e <- sum(c * b); se <- sqrt(as.numeric(t(c) %*% kr$PhiA %*% c))
    df <- kr_df(kr, c)[["df"]]; nm <- paste(effect, i, j); t <- e / se
    add("diff", nm, e); add("diff_stderr", nm, se); add("diff_df", nm, df)
    add("diff_probt", nm, 2 * pt(-abs(t), df))
    add("diff_adjp", nm, ptukey(abs(t) * sqrt(2), n, dfe, lower.tail = FALSE))
    cv <- qtukey(0.95, n, dfe) / sqrt(2)
    add("diff_adjlower", nm, e - cv * se); add("diff_adjupper", nm, e + cv * se)
  }
  add("effect_df", effect, dfe)
}
lsm("A", function(a) cm(function(x, y) (x == a) / 3), 3,
    rbind(cm(function(a, b) c(1, -1, 0)[a]), cm(function(a, b) c(0, 1, -1)[a])))
lsm("B", function(bb) cm(function(x, y) (y == bb) / 3), 3,
    rbind(cm(function(a, b) c(1, -1, 0)[b]), cm(function(a, b) c(0, 1, -1)[b])))
for (a in 1:3) {
  L <- rbind(cm(function(x, y) (x == a) * c(1, -1, 0)[y]), cm(function(x, y) (x == a) * c(1, 0, -1)[y]))
  d <- kr_df(kr, L); e <- L %*% b
  f <- as.numeric(t(e) %*% solve(L %*% kr$PhiA %*% t(L)) %*% e) / 2 * d[["scale"]]
  add("slice_dendf", paste("A", a), d[["df"]]); add("slice_f", paste("A", a), f)
  add("slice_probf", paste("A", a), pf(f, 2, d[["df"]], lower.tail = FALSE))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_splitplot_reference.csv"),
          row.names = FALSE, quote = FALSE)
