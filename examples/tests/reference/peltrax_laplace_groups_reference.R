# Reference values for examples/peltrax_laplace_groups.ovr: random effects
# with GROUP= fitted by the Laplace approximation and adaptive quadrature.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_laplace_groups_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Each level of a GROUP= effect is a term of its own in lme4, on the level's
# indicator. For the normal response both methods are the exact maximum
# likelihood fit (lmer with REML = FALSE); the binary response by the
# Laplace approximation is glmer's model with nAGQ = 1, its criterion written
# out below:
#   random intercept / subject=id group=arm        ->  (0 + A | id) + (0 + B | id)
#   random intercept / subject=id group=clinic     ->  (0 + c1 | id) + (0 + c2 | id)
#   random intercept / subject=id group=btype      ->  one term per kind of behaviour
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(lme4))
options(digits = 17)

d <- read.csv(file.path(data_dir, "arms.csv"))
d$A <- as.numeric(d$arm == "A"); d$B <- as.numeric(d$arm == "B")
d$c1 <- as.numeric(d$clinic == "c1"); d$c2 <- as.numeric(d$clinic == "c2")
v <- read.csv(file.path(data_dir, "verbagg.csv"))
v$y <- as.numeric(v$r2 == "N")
v$Gender <- factor(v$Gender, levels = c("M", "F"))
v$btype <- factor(v$btype, levels = c("shout", "curse", "scold"))
for (b in c("curse", "scold", "shout")) v[[b]] <- as.numeric(v$btype == b)

fits <- list(
  arm_int = lmer(y ~ day + (0 + A | id) + (0 + B | id), data = d, REML = FALSE, control = tight),
  clinic_int = lmer(y ~ day + (0 + c1 | id) + (0 + c2 | id), data = d, REML = FALSE, control = tight),
  btype_int = glmer(y ~ Anger + Gender + btype + (0 + curse | id) + (0 + scold | id) + (0 + shout | id),
                    data = v, family = binomial, nAGQ = 1,
                    control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                                           check.conv.grad = "ignore", tolPwrss = 1e-12)))

# The binary fit by the Laplace approximation written out: each person's
# three intercepts at their mode by Newton's method, then
# -2 log f(y | u) + u'G^-1 u + log|G| + log|H|, minimised over
# (sd of each kind, beta) by nlminb from glmer's estimates and Newton's
# method. glmer's own
# deviance function stops its mode search short here: at the same point it
# is about 3e-5 above this criterion (checked below).
X <- model.matrix(~ Anger + Gender + btype, v)
Z <- as.matrix(v[, c("curse", "scold", "shout")])
persons <- split(seq_len(nrow(v)), v$id)
laplace <- function(par) {
  s2 <- par[1:3]^2
  eta0 <- as.vector(X %*% par[-(1:3)])
  total <- 0
  for (r in persons) {
    z <- Z[r, , drop = FALSE]
    y <- v$y[r]
    u <- rep(0, 3)
    for (it in 1:100) {
      p <- plogis(eta0[r] + z %*% u)
      H <- t(z) %*% (z * as.vector(p * (1 - p))) + diag(1 / s2)
      step <- as.vector(solve(H, t(z) %*% (y - p) - u / s2))
      u <- u + step
      if (max(abs(step)) < 1e-14) break
    }
    eta <- eta0[r] + z %*% u
    p <- plogis(eta)
    H <- t(z) %*% (z * as.vector(p * (1 - p))) + diag(1 / s2)
    total <- total - 2 * sum(y * eta - log1p(exp(eta))) + sum(u^2 / s2) + sum(log(s2)) +
      as.numeric(determinant(H)$modulus)
  }
  total
}
polish_laplace <- function(f) {
  start <- c(getME(f, "theta"), fixef(f))
  opt <- nlminb(start, laplace, control = list(rel.tol = 1e-15, x.tol = 1e-15, iter.max = 1000, eval.max = 5000))
  # The optimum is flat: Newton steps of numDeriv's derivatives finish it.
  par <- opt$par
  for (it in 1:3) {
    step <- solve(numDeriv::hessian(laplace, par), numDeriv::grad(laplace, par))
    if (laplace(par - step) < laplace(par)) par <- par - step
  }
  cat("largest gradient at the polished point", max(abs(numDeriv::grad(laplace, par))), "\n")
  stopifnot(max(abs(numDeriv::grad(laplace, par))) < 1e-4)
  dev <- update(f, devFunOnly = TRUE)
  stopifnot(abs(dev(par) - laplace(par)) < 1e-4)
  list(beta = setNames(par[-(1:3)], names(fixef(f))), m2ll = laplace(par), variances = par[1:3]^2)
}

for (m in names(fits)) {
  f <- fits[[m]]
  if (m == "btype_int") {
    p <- polish_laplace(f)
    for (k in names(p$beta)) add(m, "estimate", if (k == "(Intercept)") "Intercept" else k, p$beta[[k]])
    add(m, "m2ll", "", p$m2ll)
    cn <- getME(f, "cnms")
    for (k in seq_along(cn)) add(m, "covparm", cn[[k]], p$variances[[k]])
    next
  }
  b <- fixef(f)
  for (k in names(b)) add(m, "estimate", if (k == "(Intercept)") "Intercept" else k, b[[k]])
  add(m, "m2ll", "", -2 * as.numeric(logLik(f)))
  if (m != "btype_int") add(m, "covparm", "Residual", sigma(f)^2)
  vc <- VarCorr(f)
  for (k in seq_along(vc)) {
    s <- vc[[k]]
    lev <- colnames(s)[1]
    if (nrow(s) == 1) {
      add(m, "covparm", lev, s[1, 1])
    } else {
      add(m, "covparm", paste0(lev, " UN(1,1)"), s[1, 1])
      add(m, "covparm", paste0(lev, " UN(2,1)"), s[2, 1])
      add(m, "covparm", paste0(lev, " UN(2,2)"), s[2, 2])
    }
  }
}
write_reference("peltrax_laplace_groups_reference.csv")
