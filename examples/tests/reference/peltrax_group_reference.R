# Reference values for the PELTRAX example of random effects with GROUP=
# (examples/peltrax_group.ovr), on examples/data/arms.csv: 24 patients in two
# treatment arms (A, B), each measured on six days in two clinics (c1, c2).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_group_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# For a normal response with the identity link the pseudo-likelihood fit is
# the linear mixed model itself, fitted by REML. A GROUP= effect gives each
# of its levels a covariance block of its own: the random effects of a level
# have the level's parameters, and the effects of different levels are
# independent. In lme4 each level is a term of its own on the level's
# indicator:
#   random intercept / subject=id group=arm   ->  (0 + A | id) + (0 + B | id)
#   random intercept day / subject=id group=arm type=un
#                            ->  (0 + A + A:day | id) + (0 + B + B:day | id)
#   random intercept / subject=id group=clinic (varies within a patient)
#                            ->  (0 + c1 | id) + (0 + c2 | id)
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(lme4))
options(digits = 17)

# The data, written once (seeded) when the file is absent.
seed <- 11
data_file <- file.path(data_dir, "arms.csv")
if (!file.exists(data_file)) {
  set.seed(seed)
  ids <- sprintf("p%02d", 1:24)
  arm <- rep(c("A", "B"), each = 12)
  sd_int <- c(A = 1.0, B = 2.2)
  sd_slope <- c(A = 0.35, B = 0.6)
  recs <- list()
  for (i in seq_along(ids)) {
    b0 <- rnorm(1, 0, sd_int[arm[i]])
    b1 <- rnorm(1, 0, sd_slope[arm[i]])
    cl <- rnorm(2, 0, c(0.4, 1.3))
    for (day in 1:6) {
      clinic <- if (day %% 2 == 1) "c1" else "c2"
      y <- 10 + 0.8 * day + b0 + b1 * day + cl[if (clinic == "c1") 1 else 2] + rnorm(1, 0, 0.6)
      recs[[length(recs) + 1]] <- data.frame(id = ids[i], arm = arm[i], clinic = clinic, day = day,
                                             y = round(y, 4))
    }
  }
  write.csv(do.call(rbind, recs), data_file, row.names = FALSE, quote = FALSE)
}
d <- read.csv(data_file)
d$A <- as.numeric(d$arm == "A"); d$B <- as.numeric(d$arm == "B")
d$c1 <- as.numeric(d$clinic == "c1"); d$c2 <- as.numeric(d$clinic == "c2")

fits <- list(
  arm_int = lmer(y ~ day + (0 + A | id) + (0 + B | id), data = d, REML = TRUE, control = tight),
  arm_un = lmer(y ~ day + (0 + A + A:day | id) + (0 + B + B:day | id), data = d, REML = TRUE, control = tight),
  clinic_int = lmer(y ~ day + (0 + c1 | id) + (0 + c2 | id), data = d, REML = TRUE, control = tight))

for (m in names(fits)) {
  f <- fits[[m]]
  b <- fixef(f)
  se <- sqrt(diag(as.matrix(vcov(f))))
  add(m, "estimate", "Intercept", b[["(Intercept)"]]); add(m, "stderr", "Intercept", se[[1]])
  add(m, "estimate", "day", b[["day"]]); add(m, "stderr", "day", se[[2]])
  add(m, "m2rll", "", REMLcrit(f))
  add(m, "covparm", "Residual", sigma(f)^2)
  vc <- VarCorr(f)
  for (k in seq_along(vc)) {
    v <- vc[[k]]
    lev <- colnames(v)[1]
    if (nrow(v) == 1) {
      add(m, "covparm", lev, v[1, 1])
    } else {
      add(m, "covparm", paste0(lev, " UN(1,1)"), v[1, 1])
      add(m, "covparm", paste0(lev, " UN(2,1)"), v[2, 1])
      add(m, "covparm", paste0(lev, " UN(2,2)"), v[2, 2])
    }
  }
}
# Predicted means at day 0 of patient p01 (arm A) and p13 (arm B): the
# intercept plus the patient's predicted random intercept of its arm.
f <- fits$arm_int
u <- ranef(f)$id
add("arm_int", "predicted", "p01 day 0", fixef(f)[["(Intercept)"]] + u["p01", "A"])
add("arm_int", "predicted", "p13 day 0", fixef(f)[["(Intercept)"]] + u["p13", "B"])
write_reference("peltrax_group_reference.csv")
