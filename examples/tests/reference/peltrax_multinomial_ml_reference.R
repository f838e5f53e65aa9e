# Reference values for examples/peltrax_multinomial_ml.ovr: the ordered
# answers of verbagg_want ("no" < "perhaps" < "yes") with a random intercept
# per person, cumulative logit
#   P(answer <= j | person) = F(cut_j + x'b + u_person), u_person ~ N(0, s2),
# fitted by maximum likelihood with each person's intercept integrated out by
# the Laplace approximation (one point) and by adaptive Gauss-Hermite
# quadrature with 7 points centred at the person's mode and scaled by
# sqrt(2 / H), H the curvature of the log integrand there.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_multinomial_ml_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The marginal likelihood is written out here: the Gauss-Hermite nodes come
# from the eigenvalues of the Jacobi matrix (Golub-Welsch), every person's
# mode from Newton's method on the analytic derivatives; nlminb maximises,
# and the standard errors are the square roots of the diagonal of twice the
# inverse Hessian of -2 log L (numDeriv) over (cut-points, slopes, s2).
# When the ordinal package is present, its clmm fit of the same model (slopes
# of the opposite sign there) is checked against these values.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(numDeriv))

d <- read.csv(file.path(data_dir, "verbagg_want.csv"))
d$resp <- factor(d$resp, levels = c("no", "perhaps", "yes"), ordered = TRUE)
d$Gender <- factor(d$Gender, levels = c("M", "F"))
d$btype <- factor(d$btype, levels = c("shout", "curse", "scold"))
X <- model.matrix(~ Anger + Gender + btype, d)[, -1]
beta_names <- c("Anger", "GenderF", "btypecurse", "btypescold")
y <- as.integer(d$resp)
K <- 3
person <- as.integer(factor(d$id, levels = unique(d$id)))
rows <- split(seq_len(nrow(d)), person)

gh_rule <- function(n) {
  if (n == 1) return(list(x = 0, w = sqrt(pi)))
  J <- matrix(0, n, n)
  k <- seq_len(n - 1)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- sqrt(k / 2)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = sqrt(pi) * e$vectors[1, o]^2)
}

# Log probability of each answer at linear predictors eta (without the
# cut-points) and its first two derivatives by eta.
obs_terms <- function(cuts, yk, eta) {
  up <- c(cuts, Inf)[yk]
  lo <- c(-Inf, cuts)[yk]
  a <- up + eta
  b <- lo + eta
  Fa <- ifelse(is.finite(a), plogis(a), 1)
  Fb <- ifelse(is.finite(b), plogis(b), 0)
  fa <- ifelse(is.finite(a), dlogis(a), 0)
  fb <- ifelse(is.finite(b), dlogis(b), 0)
  ga <- ifelse(is.finite(a), fa * (1 - 2 * Fa), 0)
  gb <- ifelse(is.finite(b), fb * (1 - 2 * Fb), 0)
  D <- ifelse(is.finite(a), Fa, 1) - Fb
  D <- ifelse(!is.finite(a), plogis(-b), ifelse(!is.finite(b), Fa, D))
  r <- (fa - fb) / D
  list(l = log(D), d1 = r, d2 = (ga - gb) / D - r^2)
}

neg2ll <- function(cuts, beta, s2, rule) {
  if (s2 <= 0 || any(diff(cuts) <= 0)) return(Inf)
  eta_f <- as.vector(X %*% beta)
  S <- length(rows)
  # Every person's mode by Newton's method, all persons at once.
  u <- numeric(S)
  for (it in 1:100) {
    t <- obs_terms(cuts, y, eta_f + u[person])
    g <- as.vector(rowsum(t$d1, person)) - u / s2
    h <- -as.vector(rowsum(t$d2, person)) + 1 / s2
    step <- g / h
    u <- u + step
    if (max(abs(step)) < 1e-14) break
  }
  t <- obs_terms(cuts, y, eta_f + u[person])
  H <- -as.vector(rowsum(t$d2, person)) + 1 / s2
  sc <- sqrt(2 / H)
  vals <- sapply(seq_along(rule$x), function(k) {
    v <- u + sc * rule$x[k]
    as.vector(rowsum(obs_terms(cuts, y, eta_f + v[person])$l, person)) - v^2 / (2 * s2) + rule$x[k]^2 +
      log(rule$w[k])
  })
  vals <- matrix(vals, nrow = S)
  m <- apply(vals, 1, max)
  -2 * sum(m + log(rowSums(exp(vals - m))) + log(sc) - 0.5 * log(2 * pi * s2))
}

unpack <- function(par) list(cuts = par[1:(K - 1)], beta = par[K:(K + 3)], s2 = par[K + 4])
f_of <- function(rule) function(par) { v <- unpack(par); neg2ll(v$cuts, v$beta, v$s2, rule) }

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) {
  out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
}
names_all <- c("no", "perhaps", beta_names, "Intercept")

for (m in list(list(name = "laplace", n = 1), list(name = "quad7", n = 7))) {
  rule <- gh_rule(m$n)
  f <- f_of(rule)
  # Start: cut-points from the cumulative proportions, slopes 0, s2 1; the
  # variance on the log scale while searching.
  cum <- cumsum(table(y))[1:(K - 1)] / length(y)
  start <- c(qlogis(cum), rep(0, 4), 0)
  g <- function(par) f(c(par[1:(K + 3)], exp(par[K + 4])))
  fit <- nlminb(start, g, control = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 500, eval.max = 2000))
  par <- c(fit$par[1:(K + 3)], exp(fit$par[K + 4]))
  # Polish on the variance scale with Newton steps of numDeriv's derivatives.
  for (it in 1:5) {
    gr <- grad(f, par)
    H <- hessian(f, par)
    par <- par - solve(H, gr)
  }
  gr <- grad(f, par)
  stopifnot(max(abs(gr)) < 1e-6)
  H <- hessian(f, par)
  se <- sqrt(diag(2 * solve(H)))
  add(m$name, "neg2loglik", "", f(par))
  for (i in seq_along(par)) {
    add(m$name, "estimate", names_all[i], par[i])
    add(m$name, "stderr", names_all[i], se[i])
  }
  # The value at a fixed point away from the optimum (the objective itself).
  probe <- c(-1.5, 0.2, 0.05, 0.3, 1.0, 0.5, 1.5)
  add(m$name, "neg2loglik_probe", "", f(probe))
  assign(paste0("par_", m$name), par)
}

# One point of quadrature is the Laplace approximation.
stopifnot(abs(f_of(gh_rule(1))(par_quad7) - neg2ll(par_quad7[1:2], par_quad7[3:6], par_quad7[7], list(x = 0, w = sqrt(pi)))) < 1e-9)

if (requireNamespace("ordinal", quietly = TRUE)) {
  for (m in list(list(name = "laplace", n = 1), list(name = "quad7", n = 7))) {
    fit <- ordinal::clmm(resp ~ Anger + Gender + btype + (1 | id), data = d, link = "logit", nAGQ = m$n,
                         control = ordinal::clmm.control(gradTol = 1e-10, maxIter = 1000))
    par <- get(paste0("par_", m$name))
    theirs <- c(fit$alpha, -fit$beta, as.numeric(ordinal::VarCorr(fit)$id))
    cat(m$name, "clmm -2logL", -2 * as.numeric(logLik(fit)), "here", f_of(gh_rule(m$n))(par), "\n")
    cat(m$name, "largest estimate difference from clmm", max(abs(theirs - par)), "\n")
    stopifnot(abs(-2 * as.numeric(logLik(fit)) - f_of(gh_rule(m$n))(par)) < 1e-4)
    stopifnot(max(abs(theirs - par)) < 1e-3)
  }
}

write.csv(out, file.path(out_dir, "peltrax_multinomial_ml_reference.csv"), row.names = FALSE)
