# Reference values for the PELTRAX example of CONTRAST, ESTIMATE and LSMEANS
# statements (examples/peltrax_inference.ovr), computed with glm, lme4 and
# emmeans on examples/data/glmcounts.csv and examples/data/sleepstudy.csv.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The fits without random effects take t references with the residual
# degrees of freedom n - rank (56), so emmeans is given df = 56; ILINK values
# are emmeans' response scale (delta-method standard errors, limits carried
# through the inverse link).
suppressMessages({
  library(emmeans)
  library(lme4)
  library(lmerTest)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- relevel(factor(d$grp), ref = "c")
rows <- list()
put <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)
}
rdf <- 56

# One ESTIMATE row L b: estimate, standard error, t, p, limits, and with a
# link the mean scale (delta method) and exponentiated values.
estimate_row <- function(model, name, fit, L, df, linkinv = NULL, mu.eta = NULL) {
  b <- fixef_or_coef(fit)
  V <- as.matrix(vcov(fit))
  est <- sum(L * b)
  se <- sqrt(as.numeric(t(L) %*% V %*% L))
  q <- qt(0.975, df)
  put(model, "est", name, est)
  put(model, "se", name, se)
  put(model, "t", name, est / se)
  put(model, "p", name, 2 * pt(-abs(est / se), df))
  put(model, "lower", name, est - q * se)
  put(model, "upper", name, est + q * se)
  put(model, "exp", name, exp(est))
  put(model, "exp_lower", name, exp(est - q * se))
  put(model, "exp_upper", name, exp(est + q * se))
  if (!is.null(linkinv)) {
    put(model, "mu", name, linkinv(est))
    put(model, "mu_se", name, abs(mu.eta(est)) * se)
    put(model, "mu_lower", name, linkinv(est - q * se))
    put(model, "mu_upper", name, linkinv(est + q * se))
  }
}
fixef_or_coef <- function(fit) if (inherits(fit, "merMod")) fixef(fit) else coef(fit)

# Joint F test of the rows of L (rank k).
contrast_rows <- function(model, name, fit, L, df) {
  b <- fixef_or_coef(fit)
  V <- as.matrix(vcov(fit))
  Lb <- L %*% b
  W <- as.numeric(t(Lb) %*% solve(L %*% V %*% t(L)) %*% Lb)
  k <- nrow(L)
  put(model, "c_numdf", name, k)
  put(model, "c_chisq", name, W)
  put(model, "c_f", name, W / k)
  put(model, "c_probf", name, pf(W / k, k, df, lower.tail = FALSE))
  put(model, "c_probchisq", name, pchisq(W, k, lower.tail = FALSE))
}

lsmeans_rows <- function(model, fit, adjust) {
  em <- emmeans(fit, ~grp, df = rdf)
  s <- summary(em, infer = c(TRUE, TRUE))
  for (i in seq_len(nrow(s))) {
    lev <- as.character(s$grp[i])
    put(model, "lsm_est", lev, s$emmean[i])
    put(model, "lsm_se", lev, s$SE[i])
    put(model, "lsm_t", lev, s$t.ratio[i])
    put(model, "lsm_p", lev, s$p.value[i])
    put(model, "lsm_lower", lev, s$lower.CL[i])
    put(model, "lsm_upper", lev, s$upper.CL[i])
  }
  r <- summary(regrid(em), infer = c(TRUE, FALSE))
  for (i in seq_len(nrow(r))) {
    lev <- as.character(r$grp[i])
    put(model, "lsm_mu", lev, r[[2]][i])
    put(model, "lsm_mu_se", lev, r$SE[i])
  }
  rl <- summary(em, type = "response", infer = c(TRUE, FALSE))
  for (i in seq_len(nrow(rl))) {
    lev <- as.character(rl$grp[i])
    put(model, "lsm_mu_lower", lev, rl[[grep("lower", names(rl))]][i])
    put(model, "lsm_mu_upper", lev, rl[[grep("upper", names(rl))]][i])
  }
  # Differences in the system's level order (a, b, c): first minus second.
  em2 <- emmeans(fit, ~grp, df = rdf)
  em2 <- em2[match(c("a", "b", "c"), as.character(summary(em2)$grp))]
  pr <- summary(pairs(em2, adjust = "none"), infer = c(TRUE, TRUE))
  pa <- summary(pairs(em2, adjust = adjust), infer = c(TRUE, TRUE))
  for (i in seq_len(nrow(pr))) {
    nm <- gsub(" ", "", as.character(pr$contrast[i]))
    put(model, "diff_est", nm, pr$estimate[i])
    put(model, "diff_se", nm, pr$SE[i])
    put(model, "diff_t", nm, pr$t.ratio[i])
    put(model, "diff_p", nm, pr$p.value[i])
    put(model, "diff_lower", nm, pr$lower.CL[i])
    put(model, "diff_upper", nm, pr$upper.CL[i])
    put(model, "diff_adjp", nm, pa$p.value[i])
    put(model, "diff_adjlower", nm, pa$lower.CL[i])
    put(model, "diff_adjupper", nm, pa$upper.CL[i])
  }
}

# Columns of the glm fits: (Intercept), grpa, grpb, x.
pois <- glm(count ~ grp + x, family = poisson, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))
estimate_row("poisson", "a vs c", pois, c(0, 1, 0, 0), rdf)
estimate_row("poisson", "mean a at x=0.5", pois, c(1, 1, 0, 0.5), rdf, exp, exp)
# One-sided rows, other df and the normal reference for "a vs c".
local({
  b <- coef(pois); V <- vcov(pois); L <- c(0, 1, 0, 0)
  est <- sum(L * b); se <- sqrt(as.numeric(t(L) %*% V %*% L)); tv <- est / se
  put("poisson", "p_lower", "a vs c", pt(tv, rdf))
  put("poisson", "p_upper", "a vs c", pt(tv, rdf, lower.tail = FALSE))
  put("poisson", "upper_one_sided", "a vs c", est + qt(0.95, rdf) * se)
  put("poisson", "lower_one_sided", "a vs c", est - qt(0.95, rdf) * se)
  put("poisson", "p_df10", "a vs c", 2 * pt(-abs(tv), 10))
  put("poisson", "p_normal", "a vs c", 2 * pnorm(-abs(tv)))
  put("poisson", "lower_normal", "a vs c", est - qnorm(0.975) * se)
  put("poisson", "upper_normal", "a vs c", est + qnorm(0.975) * se)
})
contrast_rows("poisson", "grp", pois, rbind(c(0, 1, -1, 0), c(0, 1, 0, 0)), rdf)
contrast_rows("poisson", "x", pois, rbind(c(0, 0, 0, 1)), rdf)
lsmeans_rows("poisson", pois, "tukey")

bin <- glm(event ~ grp + x, family = binomial, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))
estimate_row("binary", "b vs c", bin, c(0, 0, 1, 0), rdf)
estimate_row("binary", "p(a) at x=0", bin, c(1, 1, 0, 0), rdf, plogis, dlogis)
lsmeans_rows("binary", bin, "sidak")

# Sleep study, REML: estimates and standard errors of L b.
s <- read.csv(file.path(data_dir, "sleepstudy.csv"))
s$Subject <- factor(s$Subject)
fm <- lmer(Reaction ~ Days + (Days | Subject), data = s, REML = TRUE,
           control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
b <- fixef(fm)
V <- as.matrix(vcov(fm))
for (row in list(list("day 5", c(1, 5)), list("slope", c(0, 1)))) {
  L <- row[[2]]
  put("sleepstudy", "est", row[[1]], sum(L * b))
  put("sleepstudy", "se", row[[1]], sqrt(as.numeric(t(L) %*% V %*% L)))
}

# Kenward-Roger tests of lmerTest on the same fit: their df are the
# containment df here (17, the subjects less one).
fmt <- as_lmerModLmerTest(fm)
kr <- contest(fmt, c(1, 5), ddf = "Kenward-Roger")
put("sleepstudy", "df", "day 5", kr$DenDF)
put("sleepstudy", "p", "day 5", kr[["Pr(>F)"]])
q <- qt(0.975, kr$DenDF)
est5 <- sum(c(1, 5) * b)
se5 <- sqrt(as.numeric(t(c(1, 5)) %*% V %*% c(1, 5)))
put("sleepstudy", "lower", "day 5", est5 - q * se5)
put("sleepstudy", "upper", "day 5", est5 + q * se5)
a3 <- anova(fmt, type = 3, ddf = "Kenward-Roger")
put("sleepstudy", "t3_f", "Days", a3[["F value"]][1])
put("sleepstudy", "t3_dendf", "Days", a3$DenDF[1])
put("sleepstudy", "t3_probf", "Days", a3[["Pr(>F)"]][1])

out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "peltrax_inference_reference.csv"), row.names = FALSE, quote = TRUE)
