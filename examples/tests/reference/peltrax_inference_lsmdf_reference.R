# Reference values for the PELTRAX example of the own df of LS-means rows
# (examples/peltrax_inference_lsmdf.ovr). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_lsmdf_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# Orthodontic distances of 27 children at four ages,
# distance ~ age + Sex + (age | Subject) by REML (which restricted
# pseudo-likelihood is for a normal response). The LS-means of Sex at the
# mean age and their difference, with the Satterthwaite df of each row from
# lmerTest::contest (the same df the Kenward-Roger method gives one row).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(lmerTest) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "orthodont.csv"))
d$Sex <- factor(d$Sex, levels = c("Female", "Male"))
fit <- lmer(distance ~ age + Sex + (age | Subject), d, REML = TRUE, control = tight)
a <- mean(d$age)
cases <- list(Female = c(1, a, 0), Male = c(1, a, 1), diff = c(0, 0, -1))
for (n in names(cases)) {
  ct <- contest(fit, rbind(cases[[n]]), joint = FALSE)
  add("orthodont", "lsm", paste0("est:", n), ct$Estimate)
  add("orthodont", "lsm", paste0("se:", n), ct$`Std. Error`)
  add("orthodont", "lsm", paste0("df:", n), ct$df)
}
write_reference("peltrax_inference_lsmdf_reference.csv")
