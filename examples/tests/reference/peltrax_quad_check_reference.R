# The adaptive quadrature check on the contagious bovine pleuropneumonia
# data: glmer's deviance with k points per random effect (nAGQ = k) at the
# estimates of the 5-point fit, for the counts the check goes through.
library(lme4)
m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), data = cbpp,
           family = binomial, nAGQ = 5)
at <- c(getME(m, "theta"), fixef(m))
points <- c(5, 7, 9, 11, 21, 31)
dev <- sapply(points, function(k) update(m, nAGQ = k, devFunOnly = TRUE)(at))
write.csv(data.frame(points = points, deviance = sprintf("%.12f", dev)),
          "peltrax_quad_check_reference.csv", row.names = FALSE, quote = FALSE)
