# Reference values for the OUTPUT data sets of the PELTRAX test program
# examples/tests/programs/peltrax_output.ovr: one row per observation with
# the program's variable names as columns. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_output_reference.R examples/data examples/tests/reference
# Writes peltrax_output_reference.csv (column "data" names the data set,
# "obs" the observation). CI never runs R.
#
# Generalized linear models: glm's predictions and residuals; the linear
# predictor's limits eta -+ t(1 - alpha/2, residual df) se, the mean's
# limits the inverse link of them; Pearson residuals on the linear scale
# ((y - mu)/mu')/sqrt(phi V/mu'^2) equal those of glm, the studentized ones
# are rstandard(type = "pearson"); the variances phi V/mu'^2 and phi V.
#
# The mixed model (random intercept per herd, restricted pseudo-likelihood):
# the doubly iterative scheme written out (pseudo-data y* = eta + (y/n -
# mu)/mu', weights mu'^2/var(y/n), REML fit of the linear mixed model with
# the residual scale fixed at 1) to convergence, then, at the final fixed
# effects b, solutions u and variance g of the intercepts, the final
# linearised model densely: R = diag(var(y/n)/mu'^2) at the conditional
# means, V = g ZZ' + R, the inverse C of the mixed model equations; q =
# x'C11x, p_c = [x z] C [x z]'; V0 = R_ii, V1 = var(y/n at the marginal
# mean)/mu'^2 + g; normal limits.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(nlme))
options(digits = 17)

glm_rows <- function(data, fit, alpha, trials, names) {
  X <- model.matrix(fit)
  mf <- model.frame(formula(fit), data, na.action = na.pass)
  Xa <- model.matrix(terms(fit), mf, contrasts.arg = fit$contrasts)
  b <- coef(fit)
  C <- vcov(fit)
  fam <- family(fit)
  eta <- drop(Xa %*% b)
  mu <- fam$linkinv(eta)
  d <- fam$mu.eta(eta)
  se <- sqrt(rowSums((Xa %*% C) * Xa))
  tq <- qt(1 - alpha / 2, fit$df.residual)
  y <- model.response(mf)
  if (is.matrix(y)) y <- y[, 1] / rowSums(y)
  v <- fam$variance(mu) / trials
  r <- y - mu
  h <- rep(NA, length(y))
  h[!is.na(y)] <- hatvalues(fit)
  out <- data.frame(PredPA = eta, PredMuPA = mu, StdErrPA = se, StdErrMuPA = se * d,
                    ResidPA = r / d, ResidMuPA = r, LCLPA = eta - tq * se, UCLPA = eta + tq * se,
                    LCLMuPA = fam$linkinv(eta - tq * se), UCLMuPA = fam$linkinv(eta + tq * se),
                    PearsonPA = r / sqrt(v), PearsonMuPA = r / sqrt(v),
                    StudentPA = r / sqrt(v * (1 - h)),
                    VariancePA = v / d^2, Variance_DepPA = v)
  lo <- pmin(out$LCLMuPA, out$UCLMuPA); hi <- pmax(out$LCLMuPA, out$UCLMuPA)
  out$LCLMuPA <- lo; out$UCLMuPA <- hi
  # Without random effects the conditional statistics are the marginal ones.
  for (k in names(out)) out[[sub("PA$", "", k)]] <- out[[k]]
  out[, names, drop = FALSE]
}

wide <- list()
keep <- function(data_name, frame) {
  frame <- cbind(data = data_name, obs = seq_len(nrow(frame)), frame)
  wide[[length(wide) + 1]] <<- frame
}

counts <- read.csv(file.path(data_dir, "glmcounts.csv"))
counts$grp <- relevel(factor(counts$grp), ref = "c")
pfit <- glm(count ~ grp + x, family = poisson(), data = counts, control = glm.control(epsilon = 1e-14, maxit = 100))
all_names <- c(outer(c("PredPA", "Pred", "PredMuPA", "PredMu", "StdErrPA", "StdErr", "StdErrMuPA", "StdErrMu",
                       "ResidPA", "Resid", "ResidMuPA", "ResidMu", "LCLPA", "LCL", "LCLMuPA", "LCLMu", "UCLPA", "UCL",
                       "UCLMuPA", "UCLMu", "StudentPA", "Student", "PearsonPA", "Pearson", "PearsonMuPA",
                       "PearsonMu", "VariancePA", "Variance", "Variance_DepPA", "Variance_Dep"), "", paste0))
p <- glm_rows(counts, pfit, 0.1, 1, all_names)
p$mu <- p$PredMu
keep("poisson", p)

cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$herd <- factor(cbpp$herd, levels = unique(cbpp$herd))
cbpp$period <- factor(cbpp$period)
contrasts(cbpp$period) <- contr.treatment(4, base = 4)
bfit <- glm(cbind(incidence, size - incidence) ~ period, family = binomial(), data = cbpp,
            control = glm.control(epsilon = 1e-14, maxit = 100))
keep("binomial", glm_rows(cbpp, bfit, 0.05, cbpp$size,
                          c("Pred", "StdErr", "Resid", "Pearson", "Student", "LCL", "UCL", "PredMu", "StdErrMu",
                            "ResidMu", "PearsonMu", "LCLMu", "UCLMu", "Variance", "Variance_Dep")))

# The mixed model.
X <- model.matrix(~ period, cbpp)
Z <- model.matrix(~ herd - 1, cbpp)
y <- cbpp$incidence / cbpp$size
n <- cbpp$size
fam <- binomial()
b <- coef(bfit)
u <- rep(0, ncol(Z))
g <- NA
ZZ <- Z %*% t(Z)
for (it in 1:200) {
  eta <- drop(X %*% b + Z %*% u)
  mu <- fam$linkinv(eta)
  d <- fam$mu.eta(eta)
  w <- d^2 / (fam$variance(mu) / n)
  zstar <- eta + (y - mu) / d
  if (is.na(g)) {
    dd <- data.frame(zstar = zstar, invw = 1 / w, period = cbpp$period, herd = cbpp$herd)
    m <- lme(zstar ~ period, random = ~ 1 | herd, data = dd, weights = varFixed(~ invw),
             method = "REML", control = lmeControl(sigma = 1))
    g <- as.numeric(VarCorr(m)[1, "Variance"])
  }
  score <- function(t) {
    Vi <- solve(t * ZZ + diag(1 / w))
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    sum(P * ZZ) - drop(t(zstar) %*% P %*% ZZ %*% P %*% zstar)
  }
  gn <- uniroot(score, c(g / 4, g * 4), tol = 1e-15, maxiter = 1000)$root
  Vi <- solve(gn * ZZ + diag(1 / w))
  bn <- drop(solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% zstar))
  un <- drop(gn * t(Z) %*% Vi %*% (zstar - X %*% bn))
  change <- max(abs(c(bn, gn) - c(b, g)) / pmax(abs(c(bn, gn)), 1e-12))
  b <- bn; u <- un; g <- gn
  if (it > 1 && change < 1e-10) break
}
eta_m <- drop(X %*% b)
eta_c <- eta_m + drop(Z %*% u)
mu_m <- fam$linkinv(eta_m); d_m <- fam$mu.eta(eta_m)
mu_c <- fam$linkinv(eta_c); d_c <- fam$mu.eta(eta_c)
Rd <- (fam$variance(mu_c) / n) / d_c^2
Ri <- diag(1 / Rd)
C <- solve(rbind(cbind(t(X) %*% Ri %*% X, t(X) %*% Ri %*% Z),
                 cbind(t(Z) %*% Ri %*% X, t(Z) %*% Ri %*% Z + diag(ncol(Z)) / g)))
p_fixed <- ncol(X)
C11 <- C[1:p_fixed, 1:p_fixed]
q <- rowSums((X %*% C11) * X)
W <- cbind(X, Z)
pc <- rowSums((W %*% C) * W)
V0 <- Rd
V1 <- (fam$variance(mu_m) / n) / d_m^2 + g
V3 <- fam$variance(mu_c) / n
z <- qnorm(0.975)
r_m <- y - mu_m; r_c <- y - mu_c
keep("glmm", data.frame(
  eta_c = eta_c, eta_m = eta_m, mu_c = mu_c, mu_m = mu_m,
  se_c = sqrt(pc), se_m = sqrt(q), sem_c = sqrt(pc) * d_c, sem_m = sqrt(q) * d_m,
  r_c = r_c / d_c, r_m = r_m / d_m, rm_c = r_c, rm_m = r_m,
  p_c = r_c / d_c / sqrt(V0), p_m = r_m / d_m / sqrt(V1), pm_c = r_c / sqrt(V3),
  s_c = r_c / d_c / sqrt(V0 - pc), s_m = r_m / d_m / sqrt(V1 - q),
  v_c = V0, v_m = V1, vm_c = V3,
  lo_c = eta_c - z * sqrt(pc), hi_c = eta_c + z * sqrt(pc), lo_m = eta_m - z * sqrt(q), hi_m = eta_m + z * sqrt(q),
  lom_c = fam$linkinv(eta_c - z * sqrt(pc)), him_c = fam$linkinv(eta_c + z * sqrt(pc)),
  lom_m = fam$linkinv(eta_m - z * sqrt(q)), him_m = fam$linkinv(eta_m + z * sqrt(q))))
cat("glmm: b", b, "g", g, "iterations", it, "\n")

# CPSEUDO: the marginal residual of the conditional fit's pseudo-response,
# (y - mu_c)/mu_c' + z'u, over the marginal variance at the conditional mean.
e_m <- r_c / d_c + (eta_c - eta_m)
W1 <- V0 + g
keep("cpseudo", data.frame(eta_c = eta_c, eta_m = eta_m, e_m = e_m, pe_m = e_m / sqrt(W1),
                           st_m = e_m / sqrt(W1 - q)))

# SYMBOLS and DERIVATIVES of a Poisson model with the log link: the mean,
# the variance function, the log likelihood as the statements give it
# (without the term in y alone) and its derivatives by eta.
counts$half <- counts$x / 2
sfit <- glm(count ~ grp + half, family = poisson(), data = counts, control = glm.control(epsilon = 1e-14, maxit = 100))
smu <- fitted(sfit)
sy <- counts$count
keep("symbols", data.frame(half = counts$half, "_MU_" = smu, "_VARIANCE_" = smu, "_LOGL_" = sy * log(smu) - smu,
                           d_MU_wrt_LINP_ = smu, d_LOGL_wrt_LINP_ = sy - smu, dd_LOGL_wrt_LINP_wrt_LINP_ = -smu,
                           mu = smu, check.names = FALSE))

# Observations without a response: predictions from their own design values.
miss <- read.csv(file.path(data_dir, "glmcounts_missing.csv"), na.strings = ".")
miss$grp <- relevel(factor(miss$grp), ref = "c")
mfit <- glm(count ~ grp + x, family = poisson(), data = miss, control = glm.control(epsilon = 1e-14, maxit = 100))
keep("missing", glm_rows(miss, mfit, 0.05, 1, c("Pred", "StdErr", "Resid", "PredMu")))

# Every column of every data set, missing where a data set has no such
# variable.
all_cols <- unique(unlist(lapply(wide, names)))
wide <- lapply(wide, function(f) { for (k in setdiff(all_cols, names(f))) f[[k]] <- NA; f[, all_cols] })
out <- do.call(rbind, wide)
for (k in setdiff(all_cols, "data"))
  out[[k]] <- ifelse(is.na(out[[k]]), "", sapply(out[[k]], function(v) format(v, digits = 17)))
write.csv(out, file.path(out_dir, "peltrax_output_reference.csv"), row.names = FALSE)
