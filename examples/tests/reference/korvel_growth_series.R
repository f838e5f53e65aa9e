# A growth series measured daily (days 1 to 64) on six animals: a quadratic
# growth curve fitted with a straight line, so the residuals carry a strong
# serial correlation (0.998 a day). Writes the data set and the REML fit of
# the continuous-time AR(1) correlation (corCAR1), which is SP(POW) over the
# day and SP(EXP) with range -1/log(rho).
# Run from examples/tests/reference: Rscript korvel_growth_series.R
library(nlme)
set.seed(3)
days <- 1:64
d <- do.call(rbind, lapply(1:6, function(i) {
  S <- 400 * 0.998^abs(outer(days, days, "-"))
  e <- drop(t(chol(S)) %*% rnorm(length(days)))
  data.frame(id = i, day = days, y = round(50 + 8 * days - 0.04 * days^2 + e, 3))
}))
write.csv(d, "../../data/growth_series.csv", row.names = FALSE, quote = FALSE)
d <- read.csv("../../data/growth_series.csv")
f <- gls(y ~ day, data = d, correlation = corCAR1(form = ~ day | id), method = "REML",
         control = glsControl(tolerance = 1e-10, msTol = 1e-12))
rho <- unname(coef(f$modelStruct$corStruct, unconstrained = FALSE))
out <- data.frame(model = "car1",
                  quantity = c("m2rll", "rho", "range", "residual"),
                  name = "",
                  value = sprintf("%.12g", c(-2 * as.numeric(logLik(f)), rho, -1 / log(rho), f$sigma^2)))
write.csv(out, "korvel_growth_series.csv", row.names = FALSE)
