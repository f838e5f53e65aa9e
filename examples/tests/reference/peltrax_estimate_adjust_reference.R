# Reference values for the adjusted ESTIMATE rows of PELTRAX
# (examples/tests/test_peltrax_estimate_adjust.cpp). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_estimate_adjust_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# ADJDFE=ROW: the split-plot differences A1-A2 and B1-B2 by REML with the
# Satterthwaite df of each row (lmerTest's contest); the Bonferroni p-value
# and limits of each row at its own df, and, without ADJDFE=ROW, at the
# statement's df (the residual df, 27).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lmerTest) })
options(digits = 17)

sp <- read.csv(file.path(data_dir, "splitplot_balanced.csv"))
sp$wp <- factor(sp$wp)
sp$A <- factor(sp$A, levels = c("3", "1", "2")); sp$B <- factor(sp$B, levels = c("3", "1", "2"))
spf <- lmer(y ~ A * B + (1 | wp), sp, REML = TRUE, control = tight)
# A1-A2 and B1-B2 averaged over the other factor, in the reference-level
# columns of A * B: intercept, A1, A2, B1, B2, A1:B1, A2:B1, A1:B2, A2:B2.
lrows <- rbind(A = c(0, 1, -1, 0, 0, 1/3, -1/3, 1/3, -1/3),
              B = c(0, 0, 0, 1, -1, 1/3, 1/3, -1/3, -1/3))
for (n in rownames(lrows)) {
  ct <- contest(spf, rbind(lrows[n, ]), joint = FALSE)
  for (case in c("row", "statement")) {
    df <- if (case == "row") ct$df else 27
    pr <- 2 * pt(-abs(ct$Estimate / ct$`Std. Error`), df)
    h <- qt(1 - 0.05 / 4, df) * ct$`Std. Error`
    add(paste0("splitplot_", case), "adjp", n, min(1, 2 * pr))
    add(paste0("splitplot_", case), "adjlower", n, ct$Estimate - h)
    add(paste0("splitplot_", case), "adjupper", n, ct$Estimate + h)
  }
  add("splitplot_row", "df", n, ct$df)
}
write_reference("peltrax_estimate_adjust_reference.csv")
