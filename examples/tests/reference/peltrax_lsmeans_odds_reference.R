# Odds of LS-means and odds ratios of their differences, with single-step
# and step-down Bonferroni adjustments: the binary event of glmcounts.csv
# against grp and x by a logistic regression (event = 1), the LS-means of
# grp at the mean of x, by emmeans. The odds and odds ratios are exp of the
# logit-scale values (t limits on the residual df, as the fit has them). Step-down Bonferroni p-values are Holm's of the raw
# ones (orthodontic distances by age, below).
#   Rscript examples/tests/reference/peltrax_lsmeans_odds_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(emmeans))
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- factor(d$grp)
m <- glm(event ~ grp + x, binomial, d)
# The fit's df are those of the residual (60 observations, 4 parameters):
# limits with t quantiles on 56 df, Bonferroni's over the three pairs.
dfr <- df.residual(m)
em <- emmeans(m, ~grp)
e <- summary(em)
q <- qt(0.975, dfr)
for (i in seq_len(nrow(e))) {
  k <- as.character(e$grp[i])
  add("logit", "lsm", paste0("est:", k), e$emmean[i])
  add("logit", "lsm", paste0("odds:", k), exp(e$emmean[i]))
  add("logit", "lsm", paste0("lowerodds:", k), exp(e$emmean[i] - q * e$SE[i]))
  add("logit", "lsm", paste0("upperodds:", k), exp(e$emmean[i] + q * e$SE[i]))
}
raw <- summary(pairs(em, adjust = "none"))
qb <- qt(1 - 0.05 / (2 * nrow(raw)), dfr)
for (i in seq_len(nrow(raw))) {
  k <- gsub(" ", "", as.character(raw$contrast[i]))
  p <- 2 * pt(-abs(raw$estimate[i] / raw$SE[i]), dfr)
  add("logit", "diff", paste0("est:", k), raw$estimate[i])
  add("logit", "diff", paste0("p:", k), p)
  add("logit", "diff", paste0("oddsratio:", k), exp(raw$estimate[i]))
  add("logit", "diff", paste0("loweror:", k), exp(raw$estimate[i] - q * raw$SE[i]))
  add("logit", "diff", paste0("upperor:", k), exp(raw$estimate[i] + q * raw$SE[i]))
  add("logit", "bon", paste0("p:", k), min(1, nrow(raw) * p))
  add("logit", "bon", paste0("adjloweror:", k), exp(raw$estimate[i] - qb * raw$SE[i]))
  add("logit", "bon", paste0("adjupperor:", k), exp(raw$estimate[i] + qb * raw$SE[i]))
}
# Step-down Bonferroni where it differs from the single-step one: the
# orthodontic distances by age as a CLASS variable, least squares.
o <- read.csv(file.path(data_dir, "orthodont.csv"))
o$age <- factor(o$age)
ea <- emmeans(lm(distance ~ age, o), ~age)
ra <- summary(pairs(ea, adjust = "none"))
ha <- p.adjust(ra$p.value, "holm")
ba <- p.adjust(ra$p.value, "bonferroni")
for (i in seq_len(nrow(ra))) {
  k <- gsub("age| ", "", as.character(ra$contrast[i]))
  add("age", "diff", paste0("p:", k), ra$p.value[i])
  add("age", "holm", paste0("p:", k), ha[i])
  add("age", "bon", paste0("p:", k), ba[i])
}
write_reference("peltrax_lsmeans_odds_reference.csv")
