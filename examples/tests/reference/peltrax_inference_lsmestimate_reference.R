# Reference values for the PELTRAX example of LSMESTIMATE statements
# (examples/peltrax_inference_lsmestimate.ovr), computed with glm and
# emmeans on examples/data/glmcounts.csv.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_lsmestimate_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The fit has no random effects: t references on the residual degrees of
# freedom n - rank (56), so emmeans is given df = 56. Rows are contrasts of
# the group LS-means (at the mean of x, or at x = 1) with coefficient lists;
# the mean scale is emmeans' response scale (ratios of means for
# differences, delta-method standard errors).
suppressMessages(library(emmeans))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- factor(d$grp, levels = c("a", "b", "c"))
rdf <- 56
rows <- list()
put <- function(quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = "poisson", quantity = quantity, name = name, value = value)
}
fit <- glm(count ~ grp + x, family = poisson, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))

rows_of <- function(em, coefs, adjust = "none", side = "=") {
  summary(contrast(em, coefs, adjust = adjust), infer = c(TRUE, TRUE), side = side)
}
put_rows <- function(em, coefs, adjust) {
  s <- rows_of(em, coefs)
  a <- rows_of(em, coefs, adjust)
  q <- qt(0.975, rdf)
  for (i in seq_len(nrow(s))) {
    nm <- names(coefs)[i]
    put("est", nm, s$estimate[i])
    put("se", nm, s$SE[i])
    put("t", nm, s$t.ratio[i])
    put("p", nm, s$p.value[i])
    put("lower", nm, s$lower.CL[i])
    put("upper", nm, s$upper.CL[i])
    put("adjp", nm, a$p.value[i])
    put("adjlower", nm, a$lower.CL[i])
    put("adjupper", nm, a$upper.CL[i])
    put("exp", nm, exp(s$estimate[i]))
    put("exp_lower", nm, exp(s$lower.CL[i]))
    put("exp_upper", nm, exp(s$upper.CL[i]))
  }
  # The inverse link of each row (log link: exp), delta-method error.
  for (i in seq_len(nrow(s))) {
    nm <- names(coefs)[i]
    put("mu", nm, exp(s$estimate[i]))
    put("mu_se", nm, exp(s$estimate[i]) * s$SE[i])
    put("mu_lower", nm, exp(s$lower.CL[i]))
    put("mu_upper", nm, exp(s$upper.CL[i]))
  }
}

# Statement 1: at the mean of x, Bonferroni, covariance of the rows and the
# joint test.
em <- emmeans(fit, ~grp, df = rdf)
c1 <- list("a - c" = c(1, 0, -1), "b - mean(a,c)" = c(-1, 2, -1) / 2)
put_rows(em, c1, "bonferroni")
ct <- contrast(em, c1)
V <- vcov(ct)
put("cov11", "1", V[1, 1]); put("cov21", "1", V[2, 1]); put("cov22", "1", V[2, 2])
put("corr21", "1", V[2, 1] / sqrt(V[1, 1] * V[2, 2]))
# The joint Wald test of the two rows (test(joint = TRUE) rounds its F).
est <- summary(ct)$estimate
W <- as.numeric(t(est) %*% solve(V) %*% est)
put("f", "groups", W / 2)
put("probf", "groups", pf(W / 2, 2, rdf, lower.tail = FALSE))
put("chisq", "groups", W)
put("probchisq", "groups", pchisq(W, 2, lower.tail = FALSE))

# Statement 2: at x = 1.
em1 <- emmeans(fit, ~grp, at = list(x = 1), df = rdf)
put_rows(em1, list("a at x=1" = c(1, 0, 0), "a - b at x=1" = c(1, -1, 0)), "none")

# Statement 3: halved differences, Sidak.
put_rows(em, list("1" = c(1, -1, 0) / 2, "2" = c(0, 1, -1) / 2, "3" = c(1, 0, -1) / 2), "sidak")

# Statement 4: upper-tailed a - c; the chi-bar-square statistic of one row
# is max(0, t)^2 with p-value P(chi2_1 > t^2) / 2.
s4 <- rows_of(em, list("a above c" = c(1, 0, -1)), side = ">")
put("p_upper", "a above c", s4$p.value[1])
put("lower_one_sided", "a above c", s4$lower.CL[1])
tv <- s4$t.ratio[1]
put("chibar", "a above c", max(0, tv)^2)
put("prob_chibar", "a above c", if (tv > 0) pchisq(tv^2, 1, lower.tail = FALSE) / 2 else 1)

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "peltrax_inference_lsmestimate_reference.csv"), row.names = FALSE, quote = TRUE)
