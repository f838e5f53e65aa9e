# Makes examples/data/joint.csv: 40 subjects, each with four normal
# measurements (identity link: intercept 2, slope 1, residual variance 0.5)
# and four counts (Poisson, log link: intercept 0.5, slope 0.3) at x from -1
# to 1, sharing one random intercept (variance 0.4). In long form: the
# variable kind names each row's distribution ("Normal" or "Poisson"), the
# numeric code the same (1 or 2), inorm and ipois mark the rows of each, xn
# and xp are x on the rows of each. examples/data/joint_normal.csv and
# joint_counts.csv hold the rows of each kind alone. examples/data/
# joint_binary.csv: 40 subjects with six binary outcomes each (complementary
# log-log link: intercept -0.5, slope 0.8, random intercept variance 0.5),
# the distribution named by dk and the link by lk. Run on a development machine:
#   Rscript examples/tests/reference/make_joint_data.R examples/data
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "examples/data"
set.seed(20261216)
ns <- 40; m <- 4
x1 <- round(seq(-1, 1, length.out = m), 6)
u <- rnorm(ns, 0, sqrt(0.4))
rows <- list()
for (i in 1:ns) {
  yn <- round(2 + x1 + u[i] + rnorm(m, 0, sqrt(0.5)), 6)
  yp <- rpois(m, exp(0.5 + 0.3 * x1 + u[i]))
  rows[[i]] <- data.frame(s = i, kind = rep(c("Normal", "Poisson"), each = m),
                          code = rep(c(1, 2), each = m), x = c(x1, x1), y = c(yn, yp))
}
d <- do.call(rbind, rows)
d$inorm <- as.numeric(d$code == 1)
d$ipois <- as.numeric(d$code == 2)
d$xn <- d$x * d$inorm
d$xp <- d$x * d$ipois
write.csv(d, file.path(out_dir, "joint.csv"), row.names = FALSE, quote = FALSE)
write.csv(d[d$code == 1, ], file.path(out_dir, "joint_normal.csv"), row.names = FALSE, quote = FALSE)
write.csv(d[d$code == 2, ], file.path(out_dir, "joint_counts.csv"), row.names = FALSE, quote = FALSE)
set.seed(20261217)
x6 <- round(seq(-1, 1, length.out = 6), 6)
b <- do.call(rbind, lapply(1:ns, function(i) {
  eta <- -0.5 + 0.8 * x6 + rnorm(1, 0, sqrt(0.5))
  data.frame(s = i, dk = "Binary", lk = "cloglog", x = x6, y = rbinom(6, 1, 1 - exp(-exp(eta))))
}))
write.csv(b, file.path(out_dir, "joint_binary.csv"), row.names = FALSE, quote = FALSE)
# examples/data/joint_scales.csv: 40 subjects, each with three normal
# measurements (identity link: intercept 1, slope 0.5, residual variance
# 0.25), three gamma measurements (log link: intercept 0.2, slope -0.4,
# dispersion 0.3, i.e. shape 1/0.3) and three Poisson counts (log link:
# intercept 0.8, slope 0.2) at x = -1, 0, 1, without random effects; the
# distribution named by kind, the rows of each marked by inn, ig, ip and x
# carried on them by xn, xg, xp.
set.seed(20261218)
x3 <- c(-1, 0, 1)
sc <- do.call(rbind, lapply(1:ns, function(i) {
  yn <- round(1 + 0.5 * x3 + rnorm(3, 0, 0.5), 6)
  yg <- round(rgamma(3, shape = 1 / 0.3, scale = 0.3 * exp(0.2 - 0.4 * x3)), 6)
  yc <- rpois(3, exp(0.8 + 0.2 * x3))
  data.frame(s = i, kind = rep(c("Normal", "Gamma", "Poisson"), each = 3), x = rep(x3, 3), y = c(yn, yg, yc))
}))
sc$inn <- as.numeric(sc$kind == "Normal")
sc$ig <- as.numeric(sc$kind == "Gamma")
sc$ip <- as.numeric(sc$kind == "Poisson")
sc$xn <- sc$x * sc$inn; sc$xg <- sc$x * sc$ig; sc$xp <- sc$x * sc$ip
write.csv(sc, file.path(out_dir, "joint_scales.csv"), row.names = FALSE, quote = FALSE)
# examples/data/joint_bp.csv: 60 subjects, each with four binary outcomes
# (logit link: intercept -0.3, slope 1) and four counts (Poisson, log link:
# intercept 0.6, slope 0.4) at x from -1 to 1, sharing one random intercept
# (variance 0.5); the distribution named by kind, the rows of each marked by
# ib and ip and x carried on them by xb and xp.
set.seed(20261219)
bp <- do.call(rbind, lapply(1:60, function(i) {
  u <- rnorm(1, 0, sqrt(0.5))
  yb <- rbinom(m, 1, plogis(-0.3 + x1 + u))
  yc <- rpois(m, exp(0.6 + 0.4 * x1 + u))
  data.frame(s = i, kind = rep(c("Binary", "Poisson"), each = m), x = c(x1, x1), y = c(yb, yc))
}))
bp$ib <- as.numeric(bp$kind == "Binary")
bp$ip <- as.numeric(bp$kind == "Poisson")
bp$xb <- bp$x * bp$ib; bp$xp <- bp$x * bp$ip
write.csv(bp, file.path(out_dir, "joint_bp.csv"), row.names = FALSE, quote = FALSE)
