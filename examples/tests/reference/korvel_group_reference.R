# Reference values of a RANDOM statement with GROUP=: a random intercept per
# subject whose variance differs between the sexes (orthodont), fitted by
# REML with lme4 as two uncorrelated intercepts, one per sex.
# Writes korvel_group_reference.csv (model, quantity, name, value).
suppressMessages(library(lme4))
here <- "examples"
d <- read.csv(file.path(here, "data/orthodont.csv"))
d$Sex <- factor(d$Sex, levels = c("Male", "Female"))
tight <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5))
f <- lmer(distance ~ age + Sex + (0 + dummy(Sex, "Female") | Subject) + (0 + dummy(Sex, "Male") | Subject),
          data = d, REML = TRUE, control = tight)
vc <- as.data.frame(VarCorr(f))  # Female, Male, Residual in the order of the formula
out <- data.frame(model = "orthodont_group_sex",
                  quantity = c("covparm", "covparm", "covparm", "m2rll"),
                  name = c("Female", "Male", "Residual", ""),
                  value = c(vc$vcov[1], vc$vcov[2], vc$vcov[3], REMLcrit(f)))
write.csv(out, file.path(here, "tests/reference/korvel_group_reference.csv"), row.names = FALSE)
