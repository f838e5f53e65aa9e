# Reference values of the fixed-effects solutions of KORVEL fits: estimates,
# standard errors, Satterthwaite degrees of freedom and t values from lmerTest.
# Run from this directory: Rscript make_solution_oracles.R
suppressPackageStartupMessages(library(lmerTest))
tight <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e6),
                     check.conv.grad = "ignore")
sleep <- read.csv("sleepstudy.csv", colClasses = c(Subject = "character"))
sleep$Subject <- factor(sleep$Subject)
out <- data.frame()
add <- function(model, fit) {
  s <- summary(fit, ddf = "Satterthwaite")$coefficients
  for (i in seq_len(nrow(s))) {
    out <<- rbind(out, data.frame(model = model, effect = rownames(s)[i], estimate = s[i, 1],
                                  stderr = s[i, 2], df = s[i, 3], tvalue = s[i, 4],
                                  probt = s[i, 5]))
  }
}
for (reml in c(TRUE, FALSE)) {
  fit <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, REML = reml, control = tight)
  add(if (reml) "un_reml" else "un_ml", fit)
}
# A CLASS fixed effect: the last level (Male) is the aliased reference.
ortho <- read.csv("orthodont.csv")
ortho$Sex <- factor(ortho$Sex, levels = c("Male", "Female"))
add("ortho_sex", lmer(distance ~ Sex + age + (1 | Subject), data = ortho, control = tight))
write.csv(out, "solution_oracles.csv", row.names = FALSE, quote = FALSE)
