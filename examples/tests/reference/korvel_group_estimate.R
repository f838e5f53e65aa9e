# A random intercept by subject with GROUP=Sex (a variance of its own for
# each sex): the ESTIMATE of subject F01 at age 8, fixed part plus its
# conditional mode, from lme4.
# Run from examples/tests/reference: Rscript korvel_group_estimate.R
library(lme4)
d <- read.csv("../../data/orthodont.csv", stringsAsFactors = TRUE)
f <- lmer(distance ~ age + Sex + (0 + dummy(Sex, "Female") | Subject) + (0 + dummy(Sex, "Male") | Subject),
          data = d, REML = TRUE, control = lmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5)))
re <- ranef(f)$Subject
b <- fixef(f)
vc <- as.data.frame(VarCorr(f))
out <- data.frame(model = "group",
                  quantity = c("estimate", "female", "male", "residual"),
                  name = "",
                  value = sprintf("%.12g", c(b[["(Intercept)"]] + 8 * b[["age"]] + re["F01", 1],
                                             vc$vcov[1], vc$vcov[2], vc$vcov[3])))
write.csv(out, "korvel_group_estimate.csv", row.names = FALSE)
