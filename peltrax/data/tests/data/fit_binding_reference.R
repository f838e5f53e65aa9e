# Reference criteria for the bound engine on the sleep-deprivation study of
# lme4: independent random intercept and slope (REML), and a random intercept
# alone (ML), each at its optimum. Writes fit_binding_reference.csv.
suppressMessages(library(lme4))
d <- lme4::sleepstudy
out <- data.frame(key = character(), value = numeric())
add <- function(k, v) out[nrow(out) + 1, ] <<- list(k, v)
m <- lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), data = d, REML = TRUE)
vc <- as.data.frame(VarCorr(m))
add("vc_reml_crit", REMLcrit(m))
add("vc_g_int", vc$vcov[1]); add("vc_g_days", vc$vcov[2]); add("vc_sigma2", sigma(m)^2)
m1 <- lmer(Reaction ~ Days + (1 | Subject), data = d, REML = FALSE)
add("int_ml_crit", deviance(m1))
add("int_ml_g", as.data.frame(VarCorr(m1))$vcov[1]); add("int_ml_sigma2", sigma(m1)^2)
write.csv(out, "fit_binding_reference.csv", row.names = FALSE)
