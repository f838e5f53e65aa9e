# Reference values of the anisotropic spatial example: REPEATED / SUBJECT=field
# TYPE=SP(EXPGA)(east north) on aniso_fields.csv, y = x, by REML and ML.
# No R package fits this structure; the -2 log (restricted) likelihood is
# written out directly (korvel_likelihood.R) with
#   V = sigma2 exp(-sqrt(Q) / range),
#   Q = (h1 cos a - h2 sin a)^2 + scale^2 (h1 sin a + h2 cos a)^2,
# minimised from a grid of starts, then polished (BFGS, Nelder-Mead, Newton
# steps on numerical derivatives). The parameters are written in the form
# with scale <= 1 and the angle in [0, pi): (range, scale, angle) and
# (range / scale, 1 / scale, angle + pi / 2) give the same V, as do a and
# a + pi.
#   Rscript examples/tests/reference/korvel_aniso.R examples/data examples/tests/reference
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))

d <- read.csv(file.path(data_dir, "aniso_fields.csv"))
X <- model.matrix(~ x, d)
y <- d$y
groups <- split(seq_along(y), d$field)
vfun <- function(t, g) {
  if (t[1] <= 0 || t[2] <= 0 || t[4] <= 0) return(diag(-1, length(g)))
  h1 <- outer(d$east[g], d$east[g], "-"); h2 <- outer(d$north[g], d$north[g], "-")
  Q <- (h1 * cos(t[3]) - h2 * sin(t[3]))^2 + t[2]^2 * (h1 * sin(t[3]) + h2 * cos(t[3]))^2
  t[4] * exp(-sqrt(Q) / t[1])
}
canonical <- function(t) {
  if (t[2] > 1) t <- c(t[1] / t[2], 1 / t[2], t[3] + pi / 2, t[4])
  t[3] <- t[3] %% pi
  t
}
beta_at <- function(t) {
  A <- 0; b <- 0
  for (g in groups) {
    Vi <- solve(vfun(t, g))
    A <- A + t(X[g, ]) %*% Vi %*% X[g, ]
    b <- b + t(X[g, ]) %*% Vi %*% y[g]
  }
  as.numeric(solve(A, b))
}
rows <- list()
for (method in c("REML", "ML")) {
  f <- criterion(X, y, groups, vfun, method == "REML")
  best <- NULL
  for (r in c(1, 3)) for (s in c(0.3, 0.7)) for (a in c(0, pi / 4, pi / 2, 3 * pi / 4)) {
    o <- optim(c(r, s, a, var(y)), f, method = "Nelder-Mead", control = list(maxit = 4000, reltol = 1e-12))
    if (is.null(best) || o$value < best$value) best <- o
  }
  par <- canonical(polish(f, canonical(best$par)))
  model <- paste0("aniso_expga_", tolower(method))
  rows[[length(rows) + 1]] <- data.frame(model = model,
    quantity = c("m2ll", "covparm", "covparm", "covparm", "covparm", "fixed", "fixed"),
    name = c("", "range", "scale", "angle", "Residual", "Intercept", "x"),
    value = format(c(f(par), par, beta_at(par)), digits = 17))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_aniso.csv"), row.names = FALSE)
