# Reference values for the nominal steps of examples/peltrax_multinomial_ml.ovr:
# the answers of verbagg_want as nominal categories, generalized logits
# against "yes", with one random intercept per person shared by both logits:
#   log(P(answer = m | person) / P(answer = yes | person)) = x'b_m + u_person,
#   m in ("no", "perhaps"), u_person ~ N(0, s2),
# fitted by maximum likelihood with each person's intercept integrated out by
# the Laplace approximation (one point) and by adaptive Gauss-Hermite
# quadrature with 7 points centred at the person's mode and scaled by
# sqrt(2 / H), H the curvature of the log integrand there.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_nominal_ml_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The marginal likelihood is written out here: Gauss-Hermite nodes from the
# eigenvalues of the Jacobi matrix (Golub-Welsch), every person's mode by
# Newton's method on the analytic derivatives, nlminb to maximise, standard
# errors the square roots of the diagonal of twice the inverse Hessian of
# -2 log L (numDeriv, steps of 3% of each value) over (coefficients by
# column and category, s2). With the variance near 0 the criterion is checked against nnet::multinom's fit of
# the fixed effects alone, when that package is present.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(numDeriv))

d <- read.csv(file.path(data_dir, "verbagg_want.csv"))
d$resp <- factor(d$resp, levels = c("no", "perhaps", "yes"))
d$Gender <- factor(d$Gender, levels = c("M", "F"))
d$btype <- factor(d$btype, levels = c("shout", "curse", "scold"))
X <- model.matrix(~ Anger + Gender + btype, d)
columns <- c("Intercept", "Anger", "GenderF", "btypecurse", "btypescold")
y <- as.integer(d$resp)  # 3 = "yes", the reference
cats <- c("no", "perhaps")
person <- as.integer(factor(d$id, levels = unique(d$id)))
rows <- split(seq_len(nrow(d)), person)
P <- ncol(X)

gh_rule <- function(n) {
  if (n == 1) return(list(x = 0, w = sqrt(pi)))
  J <- matrix(0, n, n)
  k <- seq_len(n - 1)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- sqrt(k / 2)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = sqrt(pi) * e$vectors[1, o]^2)
}

# Log probability of each answer at the fixed parts F (n x 2) plus r, and its
# first two derivatives by r.
obs_terms <- function(Fx, r) {
  e1 <- Fx[, 1] + r
  e2 <- Fx[, 2] + r
  top <- pmax(0, e1, e2)
  lse <- top + log(exp(-top) + exp(e1 - top) + exp(e2 - top))
  l <- ifelse(y == 1, e1, ifelse(y == 2, e2, 0)) - lse
  others <- exp(e1 - lse) + exp(e2 - lse)
  list(l = l, d1 = (y != 3) - others, d2 = -others * (1 - others))
}

# par: b by column, the two categories of a column together, then s2.
neg2ll <- function(par, rule) {
  B <- matrix(par[1:(2 * P)], nrow = P, byrow = TRUE)
  s2 <- par[2 * P + 1]
  if (s2 <= 0) return(Inf)
  Fx <- X %*% B
  S <- length(rows)
  u <- numeric(S)
  for (it in 1:100) {
    t <- obs_terms(Fx, u[person])
    g <- as.vector(rowsum(t$d1, person)) - u / s2
    h <- -as.vector(rowsum(t$d2, person)) + 1 / s2
    step <- g / h
    u <- u + step
    if (max(abs(step)) < 1e-14) break
  }
  t <- obs_terms(Fx, u[person])
  H <- -as.vector(rowsum(t$d2, person)) + 1 / s2
  sc <- sqrt(2 / H)
  vals <- sapply(seq_along(rule$x), function(k) {
    v <- u + sc * rule$x[k]
    as.vector(rowsum(obs_terms(Fx, v[person])$l, person)) - v^2 / (2 * s2) + rule$x[k]^2 + log(rule$w[k])
  })
  vals <- matrix(vals, nrow = S)
  m <- apply(vals, 1, max)
  -2 * sum(m + log(rowSums(exp(vals - m))) + log(sc) - 0.5 * log(2 * pi * s2))
}

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) {
  out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
}
names_all <- c(as.vector(t(outer(columns, cats, paste, sep = ":"))), "Intercept")

for (m in list(list(name = "laplace", n = 1), list(name = "quad7", n = 7))) {
  rule <- gh_rule(m$n)
  f <- function(par) neg2ll(par, rule)
  n <- as.vector(table(y))
  start <- c(log(n[1:2] / n[3]), rep(0, 2 * (P - 1)), 0)
  g <- function(par) f(c(par[1:(2 * P)], exp(par[2 * P + 1])))
  fit <- nlminb(start, g, control = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 500, eval.max = 2000))
  par <- c(fit$par[1:(2 * P)], exp(fit$par[2 * P + 1]))
  for (it in 1:5) {
    gr <- grad(f, par)
    H <- hessian(f, par)
    par <- par - solve(H, gr)
  }
  gr <- grad(f, par)
  stopifnot(max(abs(gr)) < 1e-6)
  # The standard errors from numDeriv's steps of 3% of each value: its
  # default 10% is too coarse for the slope of Anger, whose column is large,
  # and much smaller steps meet the accuracy of the modes.
  H <- hessian(f, par, method.args = list(d = 0.03, eps = 1e-4, r = 4))
  se <- sqrt(diag(2 * solve(H)))
  add(m$name, "neg2loglik", "", f(par))
  for (i in seq_along(par)) {
    add(m$name, "estimate", names_all[i], par[i])
    add(m$name, "stderr", names_all[i], se[i])
  }
  assign(paste0("par_", m$name), par)
}

# One point of quadrature is the Laplace approximation; with the variance
# near 0 the criterion is that of the fixed effects alone.
stopifnot(abs(neg2ll(par_quad7, gh_rule(1)) - neg2ll(par_quad7, list(x = 0, w = sqrt(pi)))) < 1e-9)
if (requireNamespace("nnet", quietly = TRUE)) {
  d$resp_ref <- relevel(d$resp, ref = "yes")
  mn <- nnet::multinom(resp_ref ~ Anger + Gender + btype, data = d, trace = FALSE, reltol = 1e-14, maxit = 1000)
  par0 <- c(as.vector(coef(mn)), 1e-12)
  stopifnot(abs(neg2ll(par0, gh_rule(7)) - (-2 * as.numeric(logLik(mn)))) < 1e-6)
}

write.csv(out, file.path(out_dir, "peltrax_nominal_ml_reference.csv"), row.names = FALSE)
