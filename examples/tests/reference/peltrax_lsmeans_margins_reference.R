# LS-means with observed margins, within each level, and at covariate
# values. Counts of glmcounts.csv against grp and x by least squares: at
# x = 0.5 (emmeans at=), and BYLEVEL, which averages the design rows of each
# group's observations, so that with grp in the model the LS-mean of a group
# is the mean of its counts and x takes the group's mean. Orthodontic
# distances against Sex and age (CLASS): the LS-means of age with the
# margins of Sex observed (emmeans weights = "proportional") and balanced.
#   Rscript examples/tests/reference/peltrax_lsmeans_margins_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(emmeans))
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- factor(d$grp)
m <- lm(count ~ grp + x, d)
at <- summary(emmeans(m, ~grp, at = list(x = 0.5)))
for (i in seq_len(nrow(at))) {
  k <- as.character(at$grp[i])
  add("counts", "at", paste0("est:", k), at$emmean[i])
  add("counts", "at", paste0("se:", k), at$SE[i])
  add("counts", "bylevel", paste0("est:", k), mean(d$count[d$grp == k]))
  add("counts", "bylevel", paste0("x:", k), mean(d$x[d$grp == k]))
}
add("counts", "mean", "x", mean(d$x))
o <- read.csv(file.path(data_dir, "orthodont.csv"))
o$age <- factor(o$age)
o$Sex <- factor(o$Sex)
mo <- lm(distance ~ Sex + age, o)
om <- summary(emmeans(mo, ~age, weights = "proportional"))
bal <- summary(emmeans(mo, ~age))
for (i in seq_len(nrow(om))) {
  k <- as.character(om$age[i])
  add("orthodont", "om", paste0("est:", k), om$emmean[i])
  add("orthodont", "om", paste0("se:", k), om$SE[i])
  add("orthodont", "balanced", paste0("est:", k), bal$emmean[i])
}
write_reference("peltrax_lsmeans_margins_reference.csv")
