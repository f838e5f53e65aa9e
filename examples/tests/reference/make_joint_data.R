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
