# Reference values for the answers of examples/peltrax_multinomial_pl.ovr:
# cumulative logit ("rspl", "mspl") and generalized logit ("nominal", REML)
# models with a random intercept per person fitted by pseudo-likelihood,
# computed here independently with dense matrices.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_multinomial_pl_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The doubly iterative fit: about the current cut-points, slopes and
# person effects, every answer gives two rows (categories "no" and
# "perhaps"): the cumulative indicator y_j = [answer <= j], the mean
# g_j = F(eta_j), eta_j = cut_j + x'b + u_person, and the pseudo-response
# eta_j + (y_j - g_j) / F'(eta_j). The two rows of an answer are correlated:
# R_i(j, l) = g_l (1 - g_j) / (F'(eta_j) F'(eta_l)) for l <= j. The linear
# mixed model P = X theta + Z u + e, u ~ N(0, s2 I), e ~ N(0, R) is fitted by
# REML (RSPL) or ML (MSPL) over s2 (the root of the criterion's analytic
# derivative) with the GLS solution for theta and the BLUP for u; the loop ends when nothing moves by more than 1e-11 relative.
# The criterion is the linear model's -2 restricted (or plain) log likelihood
# at the last pseudo-data, with its 2 pi constant. The standard errors are
# those of the final linear model: sqrt(diag((X'V^-1X)^-1)); that of s2 is
# sqrt(2 / H), H the criterion's second derivative in s2.
#
# The identity the fit satisfies is checked here too: at the converged
# point the pseudo-data and R, fitted once more as a linear mixed model,
# return the same estimates (the variance by minimising the criterion
# directly, to 1e-6).
#
# With s2 held at 0 the loop is Fisher scoring of the model without random
# effects: MASS::polr's maximum likelihood (checked below, 1e-6).
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages(library(MASS))
d <- read.csv(file.path(data_dir, "verbagg_want.csv"))
d$resp <- factor(d$resp, levels = c("no", "perhaps", "yes"), ordered = TRUE)
d$Gender <- factor(d$Gender, levels = c("M", "F"))
d$btype <- factor(d$btype, levels = c("shout", "curse", "scold"))
X0 <- model.matrix(~ Anger + Gender + btype, d)[, -1]
y <- as.integer(d$resp)
person <- as.integer(factor(d$id, levels = unique(d$id)))
S <- max(person)
n <- nrow(d)
u <- 2
# Rows 2i-1, 2i of answer i; columns cut_no, cut_perhaps, Anger, GenderF, btypecurse, btypescold.
X <- do.call(rbind, lapply(seq_len(n), function(i) cbind(diag(u), matrix(X0[i, ], u, ncol(X0), byrow = TRUE))))
colnames(X) <- c("no", "perhaps", "Anger", "GenderF", "btypecurse", "btypescold")
Xc <- X
rowperson <- rep(person, each = u)
p <- ncol(X)
person_rows <- lapply(seq_len(S), function(s) which(rowperson == s))

# The nominal model (generalized logits, reference "yes"): the rows of an
# answer are the categories "no" and "perhaps", each design column once per
# category (columns "no:Intercept", "perhaps:Intercept", "no:Anger", ...),
# pi = softmax with the reference at 0, the pseudo-response
# eta + S^-1 (y - pi) with S = diag(pi) - pi pi', and R_i = S^-1.
X0i <- cbind(Intercept = 1, X0)
Xn <- do.call(rbind, lapply(seq_len(n), function(i) kronecker(t(X0i[i, ]), diag(u))))
colnames(Xn) <- as.vector(t(outer(colnames(X0i), c("no", "perhaps"), function(a, b) paste0(b, ":", a))))
pseudo_nominal <- function(theta, re) {
  eta <- as.vector(Xn %*% theta) + re[rowperson]
  E <- matrix(exp(eta), ncol = u, byrow = TRUE)
  Pi <- E / (1 + rowSums(E))
  Y <- t(sapply(y, function(c) as.numeric(c == seq_len(u))))
  P <- numeric(length(eta)); R <- vector("list", n)
  for (i in seq_len(n)) {
    Sinv <- solve(diag(Pi[i, ]) - outer(Pi[i, ], Pi[i, ]))
    k <- (2 * i - 1):(2 * i)
    P[k] <- eta[k] + Sinv %*% (Y[i, ] - Pi[i, ])
    R[[i]] <- Sinv
  }
  list(P = P, R = R)
}

pseudo <- function(theta, re) {
  eta <- as.vector(X %*% theta) + re[rowperson]
  g <- plogis(eta)
  f <- g * (1 - g)
  ystar <- as.vector(sapply(y, function(c) as.numeric(c <= seq_len(u))))
  P <- eta + (ystar - g) / f
  R <- lapply(seq_len(n), function(i) {
    k <- (2 * i - 1):(2 * i)
    gi <- g[k]; s <- 1 / f[k]
    M <- matrix(0, u, u)
    for (j in 1:u) for (l in 1:j) M[j, l] <- M[l, j] <- gi[l] * (1 - gi[j]) * s[j] * s[l]
    M
  })
  list(P = P, R = R)
}

# The linear mixed model of one set of pseudo-data at variance s2: per-person
# V = s2 11' + blockdiag(R), the GLS solution, BLUPs and the criterion.
lmm <- function(pd, s2, reml, X = Xc) {
  p <- ncol(X)
  XVX <- matrix(0, p, p); XVy <- numeric(p); logdet <- 0; Vinv <- vector("list", S)
  for (s in seq_len(S)) {
    rows <- person_rows[[s]]
    answers <- unique((rows + 1) %/% 2)
    V <- s2 * matrix(1, length(rows), length(rows))
    for (a in seq_along(answers)) {
      k <- (2 * a - 1):(2 * a)
      V[k, k] <- V[k, k] + pd$R[[answers[a]]]
    }
    ch <- chol(V)
    logdet <- logdet + 2 * sum(log(diag(ch)))
    Vi <- chol2inv(ch)
    Vinv[[s]] <- Vi
    Xs <- X[rows, , drop = FALSE]
    XVX <- XVX + t(Xs) %*% Vi %*% Xs
    XVy <- XVy + t(Xs) %*% Vi %*% pd$P[rows]
  }
  theta <- as.vector(solve(XVX, XVy))
  C <- solve(XVX)
  quad <- 0; re <- numeric(S); grad <- 0
  for (s in seq_len(S)) {
    rows <- person_rows[[s]]
    r <- pd$P[rows] - as.vector(X[rows, , drop = FALSE] %*% theta)
    quad <- quad + sum(r * (Vinv[[s]] %*% r))
    v1 <- rowSums(Vinv[[s]])
    re[s] <- s2 * sum(v1 * r)
    # The derivative of the criterion in s2 (dV/ds2 = 11' per person).
    a <- as.vector(t(X[rows, , drop = FALSE]) %*% v1)
    grad <- grad + sum(v1) - sum(v1 * r)^2 - if (reml) sum(a * (C %*% a)) else 0
  }
  N <- length(pd$P)
  crit <- logdet + quad + if (reml) as.numeric(determinant(XVX)$modulus) + (N - p) * log(2 * pi) else N * log(2 * pi)
  list(theta = theta, re = re, crit = crit, covb = C, grad = grad, Vinv = Vinv)
}

fit_pl <- function(reml, hold = NULL, nominal = FALSE) {
  X <- if (nominal) Xn else Xc
  form <- if (nominal) pseudo_nominal else pseudo
  if (nominal) {
    tab <- as.vector(table(d$resp))
    theta <- c(log(tab[1:u] / tab[u + 1]), rep(0, ncol(X) - u))
  } else {
    cum <- cumsum(table(d$resp))[1:u] / n
    theta <- c(qlogis(cum), rep(0, ncol(X) - u))
  }
  re <- numeric(S); s2 <- 1
  for (it in 1:200) {
    pd <- form(theta, re)
    s2new <- if (is.null(hold)) {
      uniroot(function(v) lmm(pd, v, reml, X)$grad, c(1e-3, 20), tol = 1e-15)$root
    } else hold
    m <- lmm(pd, s2new, reml, X)
    change <- max(abs(c(m$theta, s2new) - c(theta, s2)) / pmax(abs(c(theta, s2)), 1e-8))
    theta <- m$theta; re <- m$re; s2 <- s2new
    if (change < 1e-11) break
  }
  # The criterion and covariance of the last linear model, at the pseudo-data
  # formed about the converged point.
  pd <- form(theta, re)
  m <- lmm(pd, s2, reml, X)
  list(theta = theta, re = re, s2 = s2, crit = m$crit, covb = m$covb, pd = pd, iterations = it, Vinv = m$Vinv)
}

out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))
for (method in c("rspl", "mspl", "nominal")) {
  reml <- method != "mspl"
  nominal <- method == "nominal"
  X <- if (nominal) Xn else Xc
  p <- ncol(X)
  f <- fit_pl(reml, nominal = nominal)
  # The identity: the converged pseudo-data fitted once more give the same
  # estimates.
  o <- optimize(function(v) lmm(f$pd, v, reml, X)$crit, c(1e-3, 20), tol = 1e-14)
  again <- lmm(f$pd, o$minimum, reml, X)
  cat(method, "iterations", f$iterations, "s2", f$s2, "refit", o$minimum, "theta change", max(abs(again$theta - f$theta)), "\n")
  stopifnot(abs(o$minimum - f$s2) < 1e-6 * f$s2, max(abs(again$theta - f$theta)) < 1e-6)
  add(method, "criterion", "", f$crit)
  add(method, "covparm", "Intercept", f$s2)
  # Its standard error: the asymptotic variance 2 / H of the final linear
  # model's criterion (the fixed effects profiled out), H its second
  # derivative in s2 at the last pseudo-data, by Richardson differences.
  H <- numDeriv::hessian(function(v) lmm(f$pd, v, reml, X)$crit, f$s2)
  add(method, "covparm stderr", "Intercept", sqrt(2 / H[1, 1]))
  for (j in seq_len(p)) {
    add(method, "estimate", colnames(X)[j], f$theta[j])
    add(method, "stderr", colnames(X)[j], sqrt(f$covb[j, j]))
  }
  add(method, "re", "1", f$re[1])
  add(method, "re", "120", f$re[S])
  if (method == "rspl") {
    # The conditional predictions of the first person's first answer, row
    # by row ("no", "perhaps"): eta + u and its prediction variance from the
    # mixed model equations of the final linearised model,
    # x'Cb x + 2 z'C21 x + z'C22 z with z = 1, G = s2,
    # C21 = -G 1'V^-1 X Cb and C22 = G - G^2 1'V^-1 1 + G^2 (1'V^-1 X) Cb (X'V^-1 1).
    rows <- person_rows[[1]]
    Vi <- f$Vinv[[1]]
    v1 <- rowSums(Vi)
    a <- as.vector(t(X[rows, , drop = FALSE]) %*% v1)
    C21 <- -f$s2 * as.vector(f$covb %*% a)
    C22 <- f$s2 - f$s2^2 * sum(v1) + f$s2^2 * sum(a * (f$covb %*% a))
    for (j in 1:u) {
      x <- X[j, ]
      eta <- sum(x * f$theta) + f$re[1]
      pc <- sum(x * (f$covb %*% x)) + 2 * sum(C21 * x) + C22
      add(method, "conditional pred", c("no", "perhaps")[j], eta)
      add(method, "conditional stderr", c("no", "perhaps")[j], sqrt(pc))
      add(method, "conditional stderrmu", c("no", "perhaps")[j], sqrt(pc) * dlogis(eta))
    }
  }
  if (method == "nominal") {
    # The conditional category rows of the first answer ("no", "perhaps",
    # "yes"): the categories' rows J = [x_cat, z_cat] (zeros for "yes",
    # z = 1 otherwise) and the joint covariance M = [Cb C21'; C21 C22] of
    # the final linearised model give Q = J M J'; the probability's standard
    # error is sqrt(d'Qd), d_i = pi_j (1{i = j} - pi_i).
    rows <- person_rows[[1]]
    Vi <- f$Vinv[[1]]
    v1 <- rowSums(Vi)
    a <- as.vector(t(X[rows, , drop = FALSE]) %*% v1)
    C21 <- -f$s2 * as.vector(f$covb %*% a)
    C22 <- f$s2 - f$s2^2 * sum(v1) + f$s2^2 * sum(a * (f$covb %*% a))
    J <- cbind(rbind(X[1, ], X[2, ], 0), c(1, 1, 0))
    M <- rbind(cbind(f$covb, C21), c(C21, C22))
    Q <- J %*% M %*% t(J)
    eta <- c(as.vector(X[1:2, ] %*% f$theta) + f$re[1], 0)
    pi_c <- exp(eta) / sum(exp(eta))
    for (j in 1:3) {
      dj <- pi_c[j] * ((seq_len(3) == j) - pi_c)
      name <- c("no", "perhaps", "yes")[j]
      add(method, "conditional predmu", name, pi_c[j])
      if (j < 3) add(method, "conditional stderr", name, sqrt(Q[j, j]))
      add(method, "conditional stderrmu", name, sqrt(sum(dj * (Q %*% dj))))
    }
  }
}
# The variance held at 0 is maximum likelihood without random effects.
X <- Xc
p <- ncol(X)
h <- fit_pl(TRUE, hold = 0)
pol <- polr(resp ~ Anger + Gender + btype, d, method = "logistic")
stopifnot(max(abs(h$theta - c(pol$zeta, -coef(pol)))) < 1e-6)
for (j in seq_len(p)) add("held", "estimate", colnames(X)[j], h$theta[j])
write.csv(out, file.path(out_dir, "peltrax_multinomial_pl_reference.csv"), row.names = FALSE)
