# Reference values of RANDOM and REPEATED statements with GROUP= on
# orthodont, by REML: a random intercept per subject whose variance differs
# between the sexes (lme4, two uncorrelated intercepts, one per sex), and
# compound symmetry with its own variance and covariance per sex (nlme: an
# intercept variance per sex and a residual variance per sex, the same model
# while both covariances are positive).
# Writes korvel_group_reference.csv (model, quantity, name, value).
suppressMessages(library(lme4))
suppressMessages(library(nlme))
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
d$F <- as.numeric(d$Sex == "Female")
d$M <- 1 - d$F
g <- lme(distance ~ age + Sex, random = list(Subject = pdDiag(~ 0 + F + M)),
         weights = varIdent(form = ~ 1 | Sex), data = d, method = "REML",
         control = lmeControl(tolerance = 1e-12, msMaxIter = 500, niterEM = 500))
iv <- unname(diag(pdMatrix(g$modelStruct$reStruct)[[1]])) * g$sigma^2  # F, M
ratio <- coef(g$modelStruct$varStruct, unconstrained = FALSE)  # Female SD relative to Male
rv <- g$sigma^2 * c(Male = 1, Female = unname(ratio)^2)
if (names(ratio) == "Male") rv <- g$sigma^2 * c(Male = unname(ratio)^2, Female = 1)
out <- rbind(out, data.frame(model = "orthodont_repeated_group_sex",
                             quantity = c("covparm", "covparm", "covparm", "covparm", "m2rll"),
                             name = c("Female Variance", "Female CS", "Male Variance", "Male CS", ""),
                             value = c(rv[["Female"]], iv[1], rv[["Male"]], iv[2], -2 * as.numeric(logLik(g)))))
write.csv(out, file.path(here, "tests/reference/korvel_group_reference.csv"), row.names = FALSE)
