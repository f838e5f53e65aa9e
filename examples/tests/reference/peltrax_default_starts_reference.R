# Reference values of examples/peltrax_default_starts.ovr: fits that start
# from the default covariance parameters and the starting solution, with no
# PARMS values. The orthodontic growth data with a random intercept and
# slope (any parameterisation of a full 2 x 2 G reaches lme4's fit, REML and
# ML), the same data with a factor-analytic R of each child's four rows (its
# REML criterion written out here and minimised), and the crossed raters and
# items with the information criteria over N = 40 raters.
# Run from the checkout:
#   Rscript examples/tests/reference/peltrax_default_starts_reference.R
suppressPackageStartupMessages(library(lme4))
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
d <- read.csv("examples/data/orthodont.csv")
reml <- lmer(distance ~ age * Sex + (age | Subject), d, REML = TRUE, control = ctl)
ml <- lmer(distance ~ age * Sex + (age | Subject), d, REML = FALSE, control = ctl)
G <- as.matrix(VarCorr(reml)$Subject)

# R = lambda lambda' + diag(psi) for each child's rows at ages 8 .. 14.
X <- model.matrix(~ age * Sex, d)
y <- d$distance
subj <- split(seq_len(nrow(d)), d$Subject)
fa_crit <- function(p) {
  S <- tcrossprod(p[1:4]) + diag(p[5:8]^2)
  U <- chol(S)
  A <- matrix(0, ncol(X), ncol(X)); b <- numeric(ncol(X)); ld <- 0
  for (s in subj) {
    Xs <- backsolve(U, X[s, ], transpose = TRUE); ys <- backsolve(U, y[s], transpose = TRUE)
    A <- A + crossprod(Xs); b <- b + crossprod(Xs, ys); ld <- ld + 2 * sum(log(diag(U)))
  }
  beta <- solve(A, b)
  q <- 0
  for (s in subj) {
    r <- backsolve(U, y[s] - X[s, ] %*% beta, transpose = TRUE); q <- q + sum(r^2)
  }
  n <- nrow(X); p <- ncol(X)
  ld + determinant(A)$modulus + q + (n - p) * log(2 * pi)
}
start <- c(rep(1.5, 4), rep(1, 4))
fit <- optim(start, fa_crit, method = "BFGS", control = list(reltol = 1e-14, maxit = 5000))
fit <- optim(fit$par, fa_crit, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 20000))
fit <- optim(fit$par, fa_crit, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))

sl <- read.csv("examples/data/sleepstudy.csv")
sleep <- lmer(Reaction ~ Days + (Days | Subject), sl, REML = TRUE, control = ctl)

cr <- read.csv("examples/data/crossed.csv")
cr$rater <- factor(cr$rater); cr$item <- factor(cr$item)
crm <- lmer(score ~ trt + (1 | rater) + (1 | item), cr, REML = TRUE, control = ctl)
K <- REMLcrit(crm); s <- 3; N <- nlevels(cr$rater)

out <- data.frame(model = c("lme4", "lme4", "lme4", "lme4", "lme4", "criterion", "lme4", "lme4", "lme4", "lme4"),
                  quantity = c("reml_m2ll", "ml_m2ll", "G", "G", "G", "rside_fa_m2ll", "sleep_m2ll",
                               "crossed_bic", "crossed_caic", "crossed_hqic"),
                  name = c("", "", "11", "21", "22", "", "", "", "", ""),
                  value = c(REMLcrit(reml), deviance(ml), G[1, 1], G[2, 1], G[2, 2], fit$value,
                            REMLcrit(sleep), K + s * log(N), K + s * (log(N) + 1), K + 2 * s * log(log(N))))
write.csv(out, "examples/tests/reference/peltrax_default_starts_reference.csv", row.names = FALSE)
print(out, digits = 10)
