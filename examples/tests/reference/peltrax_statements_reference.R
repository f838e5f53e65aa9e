# Reference values for the PELTRAX statement tests
# (examples/tests/test_peltrax_statements.cpp):
# - a random slope of a variable the programming statements compute (z =
#   Days) fits as one of the data set: lmer with independent intercept and
#   slope per subject (REML);
# - a mean the statements assign as exp(_LINP_) on the sleep study: glm
#   with the gamma family and the log link;
# - ORDER=DATA of a CLASS variable: lm with the first level met as the last
#   (the reference);
# - the means the item store keeps of orthodont_missing: the design columns
#   (intercept, age, Female, Male) over the rows with a response, and age
#   over every row and over the rows with a response;
# - Subject and Subject*Days as random effects on sleepstudy_missing: lmer
#   (REML) with the two variances; its -2 residual log likelihood.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_statements_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages(library(lme4))
options(digits = 17)

ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ss$Subject <- factor(ss$Subject)
m <- lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), ss, REML = TRUE, control = tight)
vc <- as.data.frame(VarCorr(m))
add("computed_slope", "est", "Intercept", fixef(m)[[1]])
add("computed_slope", "est", "Days", fixef(m)[[2]])
add("computed_slope", "covparm", "Intercept", vc$vcov[1])
add("computed_slope", "covparm", "z", vc$vcov[2])
add("computed_slope", "covparm", "Residual", vc$vcov[3])

g <- glm(Reaction ~ Days, family = Gamma(link = "log"), data = ss)
add("user_mean", "est", "Intercept", coef(g)[[1]])
add("user_mean", "est", "Days", coef(g)[[2]])

od <- read.csv(file.path(data_dir, "orthodont.csv"))
od$Sex <- factor(od$Sex, levels = c("Male", "Female"))
od$Sex <- relevel(od$Sex, ref = "Female")
l <- lm(distance ~ Sex + age, od)
add("order_data", "est", "Intercept", coef(l)[[1]])
add("order_data", "est", "Male", coef(l)[["SexMale"]])
add("order_data", "est", "age", coef(l)[["age"]])

om <- read.csv(file.path(data_dir, "orthodont_missing.csv"), na.strings = ".")
used <- !is.na(om$distance)
x <- cbind(1, om$age, om$Sex == "Female", om$Sex == "Male")[used, ]
means <- colMeans(x)
for (j in seq_along(means)) add("store_means", "column", as.character(j), means[[j]])
add("store_means", "age", "all", mean(om$age))
add("store_means", "age", "used", mean(om$age[used]))

sm <- read.csv(file.path(data_dir, "sleepstudy_missing.csv"), na.strings = c("", "."))
sm$Subject <- factor(sm$Subject)
sm$Days <- factor(sm$Days)
m <- lmer(Reaction ~ 1 + (1 | Subject) + (1 | Subject:Days), sm, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                                check.conv.grad = "ignore", check.nobs.vs.nlev = "ignore",
                                check.nobs.vs.nRE = "ignore"))
add("subject_days", "m2rll", "REML", -2 * as.numeric(logLik(m)))

write_reference("peltrax_statements_reference.csv")
