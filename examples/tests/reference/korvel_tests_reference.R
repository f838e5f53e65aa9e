# Reference values of the tests of fixed effects (Type 1, 2 and 3 F statistics
# and their denominator degrees of freedom) for the KORVEL programs in
# examples/tests/programs, computed with lme4, lmerTest and nlme. Run on a
# development machine:
#   Rscript examples/tests/reference/korvel_tests_reference.R examples/data examples/tests/reference
# Writes korvel_tests_reference.csv: model, quantity, name, value. CI never runs R.
#
# F statistics are Wald forms F = (Lb)'(L C L')^- (Lb) / rank, C the model-based
# covariance of the fixed effects (vcov). Type 3 rows are the tests of each
# term under sum-to-zero contrasts (car::Anova's convention); Type 1 rows are
# the forward (Doolittle) reduction of X'V^-1X, term by term in model order.
suppressPackageStartupMessages({
  library(lme4); library(nlme); library(lmerTest); library(car)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17, contrasts = c("contr.sum", "contr.poly"))
rows <- list()
add <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                           value = format(value, digits = 17),
                                           stringsAsFactors = FALSE)
}
tight <- lmerControl(optimizer = "bobyqa",
                     optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                     check.conv.grad = "ignore")

# Wald F of each term (columns of the assign vector) from b and C.
wald_type3 <- function(model, b, C, assign, labels) {
  for (t in seq_along(labels)) {
    j <- which(assign == t)
    f <- drop(t(b[j]) %*% solve(C[j, j, drop = FALSE], b[j])) / length(j)
    add(model, "type3_f", labels[t], f)
    add(model, "type3_numdf", labels[t], length(j))
  }
}
# Type 1: rows of the forward reduction of A = X'V^-1X = C^-1.
wald_type1 <- function(model, b, C, assign, labels) {
  A <- solve(C)
  p <- ncol(A)
  U <- matrix(0, p, p)
  M <- A
  for (j in seq_len(p)) {
    U[j, j:p] <- M[j, j:p] / M[j, j]
    if (j < p) for (i in (j + 1):p) M[i, i:p] <- M[i, i:p] - M[j, i] * M[j, i:p] / M[j, j]
  }
  for (t in seq_along(labels)) {
    j <- which(assign == t)
    L <- U[j, , drop = FALSE]
    est <- L %*% b
    f <- drop(t(est) %*% solve(L %*% C %*% t(L), est)) / length(j)
    add(model, "type1_f", labels[t], f)
  }
}

# Type 2: the rows of term t are X_t'W(I - P_K)X, K the terms that do not
# contain t (here: every term whose variables do not include t's), W = V^-1,
# from A = X'V^-1X = C^-1.
wald_type2 <- function(model, b, C, assign, labels, contains) {
  A <- solve(C)
  for (t in seq_along(labels)) {
    j <- which(assign == t)
    k <- which(assign == 0 | assign %in% which(!contains[, t] & seq_along(labels) != t))
    L <- A[j, , drop = FALSE] -
      A[j, k, drop = FALSE] %*% solve(A[k, k, drop = FALSE], A[k, , drop = FALSE])
    est <- L %*% b
    f <- drop(t(est) %*% solve(L %*% C %*% t(L), est)) / qr(L)$rank
    add(model, "type2_f", labels[t], f)
  }
}

# orthodont: distance ~ age*Sex, children as subjects -----------------------
orth <- read.csv(file.path(data_dir, "orthodont.csv"), stringsAsFactors = TRUE)
orth$Sex <- factor(orth$Sex)
fit <- lmerTest::lmer(distance ~ age * Sex + (1 | Subject), data = orth, control = tight)
X <- getME(fit, "X")
labels <- attr(terms(fit), "term.labels")
assign <- attr(X, "assign")
b <- fixef(fit); C <- as.matrix(vcov(fit))
for (model in c("orth_cs_bw", "orth_ri_sat", "orth_ri_contain")) {
  wald_type3(model, b, C, assign, labels)
  wald_type1(model, b, C, assign, labels)
}
# age*Sex contains age; it does not contain Sex, whose continuous variables
# (none) are not its own (the classical containment rule of Type 2 and 3).
wald_type2("orth_cs_bw", b, C, assign, labels,
           matrix(c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE), 3, 3))
add("orth_ri_contain", "type3_f", "(Intercept)", b[1]^2 / C[1, 1])
a3 <- anova(fit, type = 3, ddf = "Satterthwaite")
for (t in labels) add("orth_ri_sat", "type3_dendf", t, a3[t, "DenDF"])
for (t in labels) add("orth_ri_sat", "type3_f_lmertest", t, a3[t, "F value"])
a1 <- anova(fit, type = 1, ddf = "Satterthwaite")
for (t in labels) add("orth_ri_sat", "type1_dendf", t, a1[t, "DenDF"])
# Between-within df: nlme's denominator df of the same model.
lfit <- lme(distance ~ age * Sex, random = ~ 1 | Subject, data = orth)
an <- anova(lfit)
for (t in labels) add("orth_cs_bw", "type3_dendf", t, an[t, "denDF"])
# Containment df: the rank each random effect adds to [X Z] and N - rank[X Z].
Z <- as.matrix(getME(fit, "Z"))
xz <- qr(cbind(X, Z))$rank
add("orth_ri_contain", "type3_dendf", "(Intercept)", xz - qr(X)$rank)
for (t in labels) add("orth_ri_contain", "type3_dendf", t, nrow(orth) - xz)

# The same model by ML: Type 1 F from the ML covariance, and AIC, whose
# parameter count is q + the ranks of the fixed effects (lme4's p + q).
mfit <- lme4::lmer(distance ~ age * Sex + (1 | Subject), data = orth, REML = FALSE,
                   control = tight)
X <- getME(mfit, "X")
wald_type1("orth_ml", fixef(mfit), as.matrix(vcov(mfit)), attr(X, "assign"), labels)
add("orth_ml", "aic", "", AIC(mfit))
add("orth_ml", "m2ll", "", deviance(mfit))
# RANKS: rank(X) and rank[X Z].
add("orth_ml", "rank_x", "", qr(X)$rank)
add("orth_ml", "rank_xz", "", qr(cbind(as.matrix(X), as.matrix(getME(mfit, "Z"))))$rank)

# split plot: whole plots wp within A, subplot factor B, three cells lost ---
set.seed(20)
sp <- expand.grid(B = factor(1:3), rep = 1:4, A = factor(1:3))
sp$wp <- factor(paste0(sp$A, "_", sp$rep))
wpe <- rnorm(nlevels(sp$wp), sd = 2)
sp$y <- round(10 + as.integer(sp$A) + 0.5 * as.integer(sp$B) * as.integer(sp$A) +
              wpe[as.integer(sp$wp)] + rnorm(nrow(sp)), 2)
sp <- sp[-c(2, 17, 31), c("wp", "A", "B", "y")]
write.csv(sp, file.path(data_dir, "splitplot.csv"), row.names = FALSE)
sfit <- lmerTest::lmer(y ~ A * B + (1 | wp), data = sp, control = tight)
X <- getME(sfit, "X")
labels <- attr(terms(sfit), "term.labels")
assign <- attr(X, "assign")
b <- fixef(sfit); C <- as.matrix(vcov(sfit))
for (model in c("sp_contain", "sp_bw", "sp_sat")) {
  wald_type3(model, b, C, assign, labels)
  wald_type1(model, b, C, assign, labels)
}
a3 <- anova(sfit, type = 3, ddf = "Satterthwaite")
for (t in labels) add("sp_sat", "type3_dendf", t, a3[t, "DenDF"])
for (t in labels) add("sp_sat", "type3_f_lmertest", t, a3[t, "F value"])
# A:B contains A and B (lmerTest's own Type 2 rows are built from X'X and
# differ from these under unequal weights).
wald_type2("sp_sat", b, C, assign, labels,
           matrix(c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE), 3, 3))
lfit <- lme(y ~ A * B, random = ~ 1 | wp, data = sp)
an <- anova(lfit)
for (t in labels) add("sp_bw", "type3_dendf", t, an[t, "denDF"])
Z <- as.matrix(getME(sfit, "Z"))
xz <- qr(cbind(X, Z))$rank
add("sp_contain", "type3_dendf", "A", xz - qr(X)$rank)
for (t in c("B", "A:B")) add("sp_contain", "type3_dendf", t, nrow(sp) - xz)
# The whole-plot and subplot error df of the balanced layout, for the record.
add("sp_contain", "rank_xz", "", xz)

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_tests_reference.csv"), row.names = FALSE, quote = TRUE)
