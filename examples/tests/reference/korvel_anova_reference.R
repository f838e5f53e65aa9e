# Reference values of the analysis-of-variance tables of METHOD=TYPE1
# (examples/tests/test_korvel_anova.cpp), computed from projections:
# sequential sums of squares y'Q_e y with Q_e the difference of the
# projections onto the columns before and after effect e, their degrees of
# freedom (rank differences), the coefficients of the random effects'
# variances in the expected mean squares tr(Z_j' Q_e Z_j) / df_e, and each
# effect's error term: the combination s of random-effect mean squares (and
# the residual's, 1 - sum s) whose expectation is the effect's own without
# its component, s = t A^-1 (A the random effects' coefficients, t the
# effect's), with Satterthwaite degrees of freedom; F = MS / error MS.
#   Rscript examples/tests/reference/korvel_anova_reference.R examples/data examples/tests/reference
# Writes korvel_anova_reference.csv: model, quantity, name, value. CI never runs R.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "reference_common.R"))  # data_dir, out_dir, add, write_reference
proj <- function(M) { q <- qr(M); Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]; Q %*% t(Q) }
rank_of <- function(M) qr(M)$rank

# effects: list of design blocks in the order of the table (the intercept
# first, not listed); random: names of the random effects among them.
anova_type1 <- function(model, y, blocks, random) {
  n <- length(y)
  M <- matrix(1, n, 1)
  P <- list(); df <- c(); ss <- c()
  before <- proj(M); rb <- rank_of(M)
  for (e in names(blocks)) {
    M <- cbind(M, blocks[[e]])
    after <- proj(M); ra <- rank_of(M)
    P[[e]] <- after - before; df[e] <- ra - rb; ss[e] <- drop(t(y) %*% P[[e]] %*% y)
    before <- after; rb <- ra
  }
  rdf <- n - rb; mse <- drop(t(y) %*% (diag(n) - before) %*% y) / rdf
  coef <- sapply(random, function(j) sapply(names(blocks), function(e)
    sum(diag(t(blocks[[j]]) %*% P[[e]] %*% blocks[[j]])) / df[e]))
  coef <- matrix(coef, nrow = length(blocks), dimnames = list(names(blocks), random))
  A <- coef[random, , drop = FALSE]
  ms <- ss / df
  theta <- solve(A, ms[random] - mse)
  for (e in names(blocks)) {
    add(model, "df", e, df[e]); add(model, "ss", e, ss[e]); add(model, "ms", e, ms[e])
    for (j in random) add(model, "ems", paste(e, j), coef[e, j])
    t <- coef[e, ]; names(t) <- random; if (e %in% random) t[e] <- 0
    s <- as.vector(t %*% solve(A)); names(s) <- random; s[abs(s) <= 1e-8] <- 0
    sr <- 1 - sum(s)
    O <- sum(s * ms[random]) + sr * mse
    den <- sum((s * ms[random])^2 / df[random]) + (sr * mse)^2 / rdf
    edf <- O^2 / den
    for (j in random) add(model, "error", paste(e, j), s[j])
    add(model, "error", paste(e, "Residual"), sr)
    add(model, "errordf", e, edf)
    add(model, "f", e, ms[e] / O)
    add(model, "p", e, pf(ms[e] / O, df[e], edf, lower.tail = FALSE))
  }
  add(model, "df", "Residual", rdf); add(model, "ss", "Residual", mse * rdf)
  add(model, "ms", "Residual", mse)
  for (j in random) add(model, "covparm", j, theta[j])
  add(model, "covparm", "Residual", mse)
  # CL: each component (MS_j - O_j) / d_j, O_j its error mean square, has
  # about the variance [MS_j^2/df_j + sum s^2 MS^2/df + (s_r MSE)^2/rdf] / d_j^2;
  # Satterthwaite df = estimate^2 / variance, limits of a scaled chi-square.
  alpha <- 0.05
  limits <- function(name, est, nu) {
    add(model, "cldf", name, nu)
    add(model, "lower", name, nu * est / qchisq(1 - alpha / 2, nu))
    add(model, "upper", name, nu * est / qchisq(alpha / 2, nu))
  }
  for (j in random) {
    t <- coef[j, ]; names(t) <- random; t[j] <- 0
    s <- as.vector(t %*% solve(A)); names(s) <- random; s[abs(s) <= 1e-8] <- 0
    sr <- 1 - sum(s); if (abs(sr) < 1e-8) sr <- 0
    v <- (ms[j]^2 / df[j] + sum((s * ms[random])^2 / df[random]) + (sr * mse)^2 / rdf) / coef[j, j]^2
    limits(j, theta[j], theta[j]^2 / v)
  }
  limits("Residual", mse, rdf)
}

dye <- read.csv(file.path(data_dir, "dyestuff.csv"))
dye$Batch <- factor(dye$Batch)
anova_type1("dyestuff", dye$Yield, list(Batch = model.matrix(~ Batch - 1, dye)), "Batch")

sp <- read.csv(file.path(data_dir, "splitplot.csv"), colClasses = c(wp = "character"))
sp$A <- factor(sp$A); sp$B <- factor(sp$B); sp$wp <- factor(sp$wp)
anova_type1("splitplot", sp$y,
            list(B = model.matrix(~ B, sp)[, -1], A = model.matrix(~ A - 1, sp),
                 wp = model.matrix(~ wp - 1, sp)),
            c("A", "wp"))

write_reference("korvel_anova_reference.csv")
