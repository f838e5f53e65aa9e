# Reference values of the KORVEL set-up for sleepstudy and orthodont, written
# beside this script: dimensions, observation counts, the per-subject
# crossproducts of [X Z y] and the fixed-effects sweep.
# Run: Rscript make_setup_reference.R ../../../../../shared/data
library(lme4)
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "../../../../../shared/data"

ss <- read.csv(file.path(dir, "sleepstudy.csv"), na.strings = ".")
ss$Subject <- factor(ss$Subject)
fit <- lFormula(Reaction ~ Days + (1 + Days | Subject), data = ss)
p <- ncol(fit$X)
q <- nrow(fit$reTrms$Zt) / nlevels(ss$Subject)
dims <- data.frame(
  name = c("p", "q_per_subject", "subjects", "max_obs", "n_read", "n_used", "cov_params"),
  value = c(p, q, nlevels(ss$Subject), max(table(ss$Subject)), nrow(ss),
            sum(complete.cases(ss)), 3 + 1))
write.csv(dims, "sleepstudy_dimensions.csv", row.names = FALSE)

# Crossproducts of subject 308 (the first in the data) and 372 (the last).
cp <- NULL
for (s in c("308", "372")) {
  d <- ss[ss$Subject == s, ]
  m <- cbind(1, d$Days, 1, d$Days, d$Reaction)
  a <- crossprod(m)
  cp <- rbind(cp, data.frame(subject = s, value = a[lower.tri(a, diag = TRUE)][order(
    row(a)[lower.tri(a, diag = TRUE)], col(a)[lower.tri(a, diag = TRUE)])]))
}
write.csv(cp, "sleepstudy_crossproducts.csv", row.names = FALSE)

# The fixed-effects sweep: rank, log|X'X|, residual SS.
l <- lm(Reaction ~ Days, data = ss)
X <- model.matrix(l)
sw <- data.frame(name = c("rank", "df", "logdet_xx", "residual_ss"),
                 value = c(l$rank, nrow(X) - l$rank,
                           as.numeric(determinant(crossprod(X))$modulus), deviance(l)))
write.csv(sw, "sleepstudy_sweep.csv", row.names = FALSE, quote = FALSE)
