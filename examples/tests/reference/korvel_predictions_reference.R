# Reference predictions and residuals of the OUTP= and OUTPM= data sets of
# examples/tests/programs/predictions.ovr (sleepstudy, random intercept and
# slope, REML), from lme4 and from the mixed-model equations written out in R:
#   Rscript examples/tests/reference/korvel_predictions_reference.R examples/data examples/tests/reference
# One row per observation: pred_c = predict(fit), pred_m = predict(fit, re.form = NA);
# se_m^2 = x'Cx (C = vcov); se_c^2 = [x z] C_mme [x z]' with C_mme the
# inverse of the mixed-model equations; Pearson r/sqrt(V_ii) (marginal) and
# r/sqrt(R_ii) (conditional); studentized r/sqrt((V - XCX')_ii) and
# r/sqrt((R P R)_ii), P = V^-1 - V^-1 X C X' V^-1; scaled L^-1 r and L^-1 y
# with L the Cholesky factor of V (block by block, V being block diagonal).
# CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")
fit <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, control = tight)
X <- getME(fit, "X"); Z <- as.matrix(getME(fit, "Z")); y <- sleep$Reaction
s2 <- sigma(fit)^2
G <- as.matrix(Matrix::bdiag(rep(list(VarCorr(fit)$Subject[, ]), nlevels(sleep$Subject))))
R <- diag(s2, nrow(sleep))
V <- Z %*% G %*% t(Z) + R
Vi <- solve(V)
C <- solve(t(X) %*% Vi %*% X)
b <- drop(C %*% t(X) %*% Vi %*% y)
P <- Vi - Vi %*% X %*% C %*% t(X) %*% Vi
# Mixed-model equations with R^-1 and G^-1: their inverse is C_mme.
Ri <- diag(1 / s2, nrow(sleep))
W <- cbind(X, Z)
M <- t(W) %*% Ri %*% W
M[-(1:2), -(1:2)] <- M[-(1:2), -(1:2)] + solve(G)
Cm <- solve(M)
pred_m <- drop(X %*% b)
pred_c <- drop(W %*% (Cm %*% t(W) %*% Ri %*% y))
rm <- y - pred_m; rc <- y - pred_c
out <- data.frame(
  pred_c = pred_c, pred_c_lme4 = unname(predict(fit)), se_c = sqrt(rowSums((W %*% Cm) * W)),
  pred_m = pred_m, pred_m_lme4 = unname(predict(fit, re.form = NA)),
  se_m = sqrt(rowSums((X %*% C) * X)),
  pearson_m = rm / sqrt(diag(V)), student_m = rm / sqrt(diag(V - X %*% C %*% t(X))),
  pearson_c = rc / sqrt(diag(R)), student_c = rc / sqrt(diag(R %*% P %*% R)),
  scaled_m = forwardsolve(t(chol(V)), rm), scaled_dep = forwardsolve(t(chol(V)), y),
  lower_m = pred_m - qt(0.975, nrow(sleep) - 2) * sqrt(rowSums((X %*% C) * X)))
# Satterthwaite df of each marginal prediction x'b (lmerTest::contest1D).
sfit <- lmerTest::lmer(Reaction ~ Days + (Days | Subject), data = sleep, control = tight)
out$df_sat_m <- sapply(seq_len(nrow(X)), function(i)
  lmerTest::contest1D(sfit, X[i, ], ddf = "Satterthwaite")$df)
write.csv(format(out, digits = 17), file.path(out_dir, "korvel_predictions_reference.csv"),
          row.names = FALSE, quote = FALSE)
