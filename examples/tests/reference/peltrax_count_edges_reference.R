# Reference values for examples/peltrax_count_edges.ovr, computed with R on
# examples/data/glmcounts.csv. Run on a development machine:
#   Rscript examples/tests/reference/peltrax_count_edges_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The counts are less dispersed than Poisson counts: glm.nb's theta runs off
# towards infinity (k = 1 / theta towards 0) and glmmTMB's nbinom2 fit with a
# random intercept per grp ends with the variance and k at 0. Both optima are
# the Poisson fit without the random intercept, whose values are written for
# "negbin" (and "negbin_laplace"); "m2ll" is -2 times the full log likelihood.
# "ref_b" and "ref_first" are the Poisson fits with grp's reference level b and
# a (relevel), "k_nb" and "k_tmb" the k at which glm.nb and glmmTMB stop.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
suppressMessages({library(MASS); library(glmmTMB)})
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
tight <- glm.control(epsilon = 1e-14, maxit = 100)
rows <- list()
add <- function(model, fit) {
  s <- summary(fit)$coefficients
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "estimate", name = rownames(s), value = s[, 1])
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "stderr", name = rownames(s), value = s[, 2])
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = "m2ll", name = "",
                                          value = -2 * as.numeric(logLik(fit)))
}
pois <- glm(count ~ x, family = poisson, data = d, control = tight)
add("negbin", pois)
nb <- suppressWarnings(glm.nb(count ~ x, data = d))
tmb <- suppressWarnings(glmmTMB(count ~ x + (1 | grp), family = nbinom2, data = d))
rows[[length(rows) + 1]] <- data.frame(model = "negbin", quantity = "k_nb", name = "", value = 1 / nb$theta)
rows[[length(rows) + 1]] <- data.frame(model = "negbin_laplace", quantity = c("estimate", "estimate", "k_tmb", "variance_tmb"),
                                       name = c("(Intercept)", "x", "", ""),
                                       value = c(fixef(tmb)$cond, 1 / sigma(tmb), VarCorr(tmb)$cond$grp[1]))
d$grp <- factor(d$grp)
add("ref_b", glm(count ~ x + relevel(d$grp, ref = "b"), family = poisson, data = d, control = tight))
add("ref_first", glm(count ~ x + relevel(d$grp, ref = "a"), family = poisson, data = d, control = tight))
out <- do.call(rbind, rows)
out$name <- sub("^relevel\\(d\\$grp, ref = \"[ab]\"\\)", "grp", out$name)
write.csv(out, file.path(out_dir, "peltrax_count_edges_reference.csv"), row.names = FALSE)
