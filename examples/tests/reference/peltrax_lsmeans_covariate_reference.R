# LS-means of a CLASS effect beside its interaction with a covariate
# (distance = Sex Sex*age on orthodont.csv, a normal linear model fitted
# by least squares): each LS-mean is taken with age at its mean (11), by
# emmeans.
#   Rscript examples/tests/reference/peltrax_lsmeans_covariate_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(emmeans))
d <- read.csv(file.path(data_dir, "orthodont.csv"))
d$Sex <- factor(d$Sex)
m <- lm(distance ~ Sex + Sex:age, d)
e <- summary(emmeans(m, ~Sex))
for (i in seq_len(nrow(e))) {
  k <- as.character(e$Sex[i])
  add("sexage", "lsm", paste0("est:", k), e$emmean[i])
  add("sexage", "lsm", paste0("se:", k), e$SE[i])
  add("sexage", "lsm", paste0("df:", k), e$df[i])
}
p <- summary(pairs(emmeans(m, ~Sex)))
add("sexage", "diff", "est", p$estimate[1])
add("sexage", "diff", "se", p$SE[1])
write_reference("peltrax_lsmeans_covariate_reference.csv")
