# Reference values for the steps of examples/peltrax_nominal_category_ml.ovr:
# the answers of verbagg_want as nominal categories, generalized logits
# against "yes", with a random intercept of its own for each logit:
#   log(P(answer = m | person) / P(answer = yes | person)) = x'b_m + u_m,person,
#   m in ("no", "perhaps"), u_no ~ N(0, s_no), u_perhaps ~ N(0, s_perhaps),
#   the two independent,
# fitted by maximum likelihood with each person's two intercepts integrated
# out by the Laplace approximation and by adaptive Gauss-Hermite quadrature
# with 7 x 7 points centred at the person's mode and spread by sqrt(2) times
# the lower Cholesky factor of the inverse curvature there.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_nominal_category_ml_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The criterion is written out here: Gauss-Hermite nodes from the eigenvalues
# of the Jacobi matrix (Golub-Welsch, checked against statmod::gauss.quad when
# that package is present), every person's mode by Newton's method on the
# analytic derivatives, nlminb from the fit without random effects, then
# Newton steps on numDeriv's gradient and Hessian; standard errors the square
# roots of the diagonal of twice the inverse Hessian of -2 log L.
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
S <- max(person)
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
if (requireNamespace("statmod", quietly = TRUE)) {
  r <- statmod::gauss.quad(7, "hermite")
  stopifnot(max(abs(r$nodes - gh_rule(7)$x)) < 1e-12, max(abs(r$weights - gh_rule(7)$w)) < 1e-12)
}

# Log probability of each answer at the linear predictors E (n x 2), its
# scores by the two random parts and the curvature terms p_a (d_ab - p_b).
obs_terms <- function(E) {
  top <- pmax(0, E[, 1], E[, 2])
  lse <- top + log(exp(-top) + exp(E[, 1] - top) + exp(E[, 2] - top))
  p1 <- exp(E[, 1] - lse)
  p2 <- exp(E[, 2] - lse)
  l <- ifelse(y == 1, E[, 1], ifelse(y == 2, E[, 2], 0)) - lse
  list(l = l, g1 = (y == 1) - p1, g2 = (y == 2) - p2,
       h11 = p1 * (1 - p1), h22 = p2 * (1 - p2), h12 = -p1 * p2)
}

# par: b by column, the two categories of a column together, then s_no,
# s_perhaps.
neg2ll <- function(par, rule) {
  B <- matrix(par[1:(2 * P)], nrow = P, byrow = TRUE)
  s <- par[2 * P + 1:2]
  if (any(s <= 0)) return(Inf)
  Fx <- X %*% B
  U <- matrix(0, S, 2)
  for (it in 1:100) {
    t <- obs_terms(Fx + U[person, ])
    g1 <- as.vector(rowsum(t$g1, person)) - U[, 1] / s[1]
    g2 <- as.vector(rowsum(t$g2, person)) - U[, 2] / s[2]
    h11 <- as.vector(rowsum(t$h11, person)) + 1 / s[1]
    h22 <- as.vector(rowsum(t$h22, person)) + 1 / s[2]
    h12 <- as.vector(rowsum(t$h12, person))
    det <- h11 * h22 - h12^2
    step <- cbind((h22 * g1 - h12 * g2) / det, (h11 * g2 - h12 * g1) / det)
    U <- U + step
    if (max(abs(step)) < 1e-14) break
  }
  t <- obs_terms(Fx + U[person, ])
  h11 <- as.vector(rowsum(t$h11, person)) + 1 / s[1]
  h22 <- as.vector(rowsum(t$h22, person)) + 1 / s[2]
  h12 <- as.vector(rowsum(t$h12, person))
  det <- h11 * h22 - h12^2
  # Lower factor C of H^-1 = [h22, -h12; -h12, h11] / det.
  i11 <- h22 / det; i21 <- -h12 / det; i22 <- h11 / det
  c11 <- sqrt(i11); c21 <- i21 / c11; c22 <- sqrt(i22 - c21^2)
  n <- length(rule$x)
  vals <- matrix(0, S, n * n)
  for (a in 1:n) for (b in 1:n) {
    z1 <- rule$x[a]; z2 <- rule$x[b]
    v1 <- U[, 1] + sqrt(2) * c11 * z1
    v2 <- U[, 2] + sqrt(2) * (c21 * z1 + c22 * z2)
    l <- as.vector(rowsum(obs_terms(Fx + cbind(v1, v2)[person, ])$l, person))
    vals[, (a - 1) * n + b] <- l - v1^2 / (2 * s[1]) - v2^2 / (2 * s[2]) + z1^2 + z2^2 +
      log(rule$w[a]) + log(rule$w[b])
  }
  m <- apply(vals, 1, max)
  logint <- m + log(rowSums(exp(vals - m))) + log(2 * c11 * c22) - log(2 * pi) - 0.5 * log(s[1] * s[2])
  -2 * sum(logint)
}

out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value) {
  out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
}
names_all <- c(as.vector(t(outer(columns, cats, paste, sep = ":"))), "resp no", "resp perhaps")

for (m in list(list(name = "laplace", n = 1), list(name = "quad7", n = 7))) {
  rule <- gh_rule(m$n)
  f <- function(par) neg2ll(par, rule)
  n <- as.vector(table(y))
  start <- c(log(n[1:2] / n[3]), rep(0, 2 * (P - 1)), 0, 0)
  g <- function(par) f(c(par[1:(2 * P)], exp(par[2 * P + 1:2])))
  fit <- nlminb(start, g, control = list(rel.tol = 1e-14, x.tol = 1e-14, iter.max = 500, eval.max = 2000))
  par <- c(fit$par[1:(2 * P)], exp(fit$par[2 * P + 1:2]))
  for (it in 1:5) {
    gr <- grad(f, par)
    H <- hessian(f, par)
    par <- par - solve(H, gr)
  }
  gr <- grad(f, par)
  stopifnot(max(abs(gr)) < 1e-6)
  H <- hessian(f, par, method.args = list(d = 0.03, eps = 1e-4, r = 4))
  se <- sqrt(diag(2 * solve(H)))
  add(m$name, "neg2loglik", "", f(par))
  for (i in seq_along(par)) {
    add(m$name, "estimate", names_all[i], par[i])
    add(m$name, "stderr", names_all[i], se[i])
  }
  assign(paste0("par_", m$name), par)
}

# With equal variances and the two intercepts made one the criterion is that
# of the shared intercept in peltrax_nominal_ml_reference.R; here one point
# of quadrature is the Laplace approximation.
stopifnot(abs(neg2ll(par_quad7, gh_rule(1)) - neg2ll(par_quad7, list(x = 0, w = sqrt(pi)))) < 1e-9)

write.csv(out, file.path(out_dir, "peltrax_nominal_category_ml_reference.csv"), row.names = FALSE)
