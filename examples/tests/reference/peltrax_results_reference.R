# Reference values for the data sets of examples/peltrax_results.ovr: the
# design matrices of OUTDESIGN= and the gradients of SUBGRADIENT=. Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_results_reference.R examples/data examples/tests/reference
# Writes peltrax_results_reference.csv: one row per observation and data set
# (column "data"), with the observation's number within the data set
# ("obs") and the values R gives for the data set's variables. CI never
# runs R.
#
# The OUTPUT statement's predictions (more of its statistics are checked
# against the same scheme by peltrax_output_reference.R): x'b and x'b + z'u
# and their inverse links at the converged pseudo-likelihood fit.
#
# Design matrices: model.matrix with a column for every level of period
# (the design the procedure writes, singular columns included) and lme4's
# Z (getME(fit, "Z")) of the random intercept per herd; _SubjectID_ is the
# herd's column of Z, Z1 its entry.
#
# Gradients without random effects: observation i of the binomial model
# contributes -(y_i - n_i mu_i) x_i to the gradient of the negative log
# likelihood at glm's estimates (logit link), over the columns of glm's
# parameterization (period 4 the reference), and the contributions add up
# to 0.
#
# Gradients with random effects: the final linearised model of the
# restricted pseudo-likelihood fit (pseudo-data y* = eta + (y/n - mu)/mu',
# weights mu'^2/var(y/n), residual scale 1) solved to convergence, then per
# herd h the derivative of its part of -2 times the restricted log
# likelihood with respect to the herd variance g:
#   tr(V_h^-1 Z_h Z_h') - r_h' V_h^-1 Z_h Z_h' V_h^-1 r_h
#     - tr(C X_h' V_h^-1 Z_h Z_h' V_h^-1 X_h),
# r = y* - X b, C = (X' V^-1 X)^-1; the herds' values add up to the
# derivative of the whole criterion, 0 at the estimate of g. The same
# derivative by finite differences of the criterion is checked here.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(nlme); library(lme4) })
options(digits = 17)

wide <- list()
keep <- function(data_name, frame) {
  frame <- cbind(data = data_name, obs = seq_len(nrow(frame)), frame)
  wide[[length(wide) + 1]] <<- frame
}
full_x <- function(d) {
  cbind(1, model.matrix(~ period - 1, d))
}

# ---- The model without random effects.
cbpp <- read.csv(file.path(data_dir, "cbpp.csv"))
cbpp$period <- factor(cbpp$period)
contrasts(cbpp$period) <- contr.treatment(4, base = 4)
bfit <- glm(cbind(incidence, size - incidence) ~ period, family = binomial(), data = cbpp,
            control = glm.control(epsilon = 1e-15, maxit = 100))
X <- model.matrix(bfit)
mu <- fitted(bfit)
G <- -(cbpp$incidence - cbpp$size * mu) * X
stopifnot(max(abs(colSums(G))) < 1e-8)
XF <- full_x(cbpp)
keep("obs_gradients", data.frame(Gradient1 = G[, 1], Gradient2 = G[, 2], Gradient3 = G[, 3], Gradient4 = G[, 4]))
keep("design_glm", setNames(as.data.frame(XF), paste0("col_", 1:5)))

# ---- The mixed model, batch by batch.
batches <- read.csv(file.path(data_dir, "cbpp_batches.csv"))
batches$period <- factor(batches$period)
design_rows <- list()
gradient_rows <- list()
stat_rows <- list()
for (batch in c("A", "B")) {
  d <- batches[batches$batch == batch, ]
  d$herd <- factor(d$herd, levels = unique(d$herd))
  contrasts(d$period) <- contr.treatment(4, base = 4)
  X <- model.matrix(~ period, d)
  gfit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), family = binomial, data = d)
  Z <- as.matrix(getME(gfit, "Z"))
  design_rows[[batch]] <- data.frame(full_x(d), Z1 = rowSums(Z), SubjectID = drop(Z %*% seq_len(ncol(Z))))
  # The pseudo-likelihood fit written out.
  y <- d$incidence / d$size
  n <- d$size
  fam <- binomial()
  b0 <- glm(cbind(incidence, size - incidence) ~ period, family = binomial(), data = d)
  b <- coef(b0)
  u <- rep(0, ncol(Z))
  g <- NA
  ZZ <- Z %*% t(Z)
  for (it in 1:500) {
    eta <- drop(X %*% b + Z %*% u)
    mu <- fam$linkinv(eta)
    dm <- fam$mu.eta(eta)
    w <- dm^2 / (fam$variance(mu) / n)
    zstar <- eta + (y - mu) / dm
    if (is.na(g)) {
      dd <- data.frame(zstar = zstar, invw = 1 / w, period = d$period, herd = d$herd)
      m <- lme(zstar ~ period, random = ~ 1 | herd, data = dd, weights = varFixed(~ invw),
               method = "REML", control = lmeControl(sigma = 1))
      g <- as.numeric(VarCorr(m)[1, "Variance"])
    }
    criterion <- function(t) {
      V <- t * ZZ + diag(1 / w)
      Vi <- solve(V)
      XVX <- t(X) %*% Vi %*% X
      bt <- solve(XVX, t(X) %*% Vi %*% zstar)
      r <- zstar - X %*% bt
      drop(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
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
    if (it > 1 && change < 1e-12) break
  }
  # The per-herd terms at the final linearised model (its pseudo-data
  # those of the last iteration).
  Vi <- solve(g * ZZ + diag(1 / w))
  C <- solve(t(X) %*% Vi %*% X)
  r <- drop(zstar - X %*% b)
  per_herd <- sapply(seq_len(ncol(Z)), function(h) {
    i <- which(Z[, h] != 0)
    Vh <- solve(g * ZZ[i, i, drop = FALSE] + diag(1 / w[i], length(i)))
    D <- ZZ[i, i, drop = FALSE]
    Xh <- X[i, , drop = FALSE]
    sum(diag(Vh %*% D)) - drop(t(r[i]) %*% Vh %*% D %*% Vh %*% r[i]) -
      sum(diag(C %*% t(Xh) %*% Vh %*% D %*% Vh %*% Xh))
  })
  fd <- (criterion(g * (1 + 1e-6)) - criterion(g * (1 - 1e-6))) / (2e-6 * g)
  stopifnot(abs(sum(per_herd) - fd) < 1e-5, abs(sum(per_herd)) < 1e-6)
  cat("batch", batch, "g", g, "iterations", it, "sum", sum(per_herd), "\n")
  eta_m <- drop(X %*% b)
  eta_c <- eta_m + drop(Z %*% u)
  stat_rows[[batch]] <- data.frame(PredPA = eta_m, Pred = eta_c, PredMuPA = fam$linkinv(eta_m),
                                   PredMu = fam$linkinv(eta_c))
  gradient_rows[[batch]] <- data.frame(batch = batch, herd = levels(d$herd), Gradient1 = per_herd)
}
dr <- do.call(rbind, design_rows)
keep("design", data.frame(X1 = dr[, 1], X2 = dr[, 2], X3 = dr[, 3], X4 = dr[, 4], X5 = dr[, 5],
                          Z1 = dr$Z1, SubjectID = dr$SubjectID))
# The batch without responses keeps its rows, every statistic missing.
st <- do.call(rbind, stat_rows)
st <- rbind(st, data.frame(PredPA = rep(NA, 3), Pred = NA, PredMuPA = NA, PredMu = NA))
keep("statistics", st)
keep("herd_gradients", do.call(rbind, gradient_rows)[, c("herd", "Gradient1")])

# Containment degrees of freedom of examples/intro.ovr's logistic mixed
# model (random intercept per classroom(school)) by hand: the intercept is
# contained in the classroom effect, which adds rank([X Z]) - rank(X)
# columns; method is not contained, so it takes N - rank([X Z]).
scores <- read.csv(file.path(data_dir, "scores.csv"))
Xs <- model.matrix(~ method, scores)
Zs <- model.matrix(~ interaction(school, classroom, drop = TRUE) - 1, scores)
rx <- qr(Xs)$rank; rxz <- qr(cbind(Xs, Zs))$rank
keep("intro_df", data.frame(DF = c(rxz - rx, nrow(scores) - rxz)))

all_cols <- unique(unlist(lapply(wide, names)))
wide <- lapply(wide, function(f) { for (k in setdiff(all_cols, names(f))) f[[k]] <- NA; f[, all_cols] })
out <- do.call(rbind, wide)
for (k in setdiff(all_cols, c("data", "herd")))
  out[[k]] <- ifelse(is.na(out[[k]]), "", sapply(out[[k]], function(v) format(v, digits = 17)))
write.csv(out, file.path(out_dir, "peltrax_results_reference.csv"), row.names = FALSE)
