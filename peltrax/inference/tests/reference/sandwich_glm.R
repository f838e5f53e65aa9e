# Reference values of the empirical covariance by observations: Poisson,
# logistic and gamma (log link) regressions on twelve observations, their
# coefficients, model-based covariance and the HC0 to HC3 sandwiches.
# Writes sandwich_glm.csv next to this script.
library(sandwich)
x  <- c(0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4)
yp <- c(1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 12)
yb <- c(0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1)
yg <- c(1.2, 0.8, 2.3, 1.1, 3.9, 2.2, 2.9, 6.1, 3.3, 8.2, 5.1, 11.0)
tight <- glm.control(epsilon = 1e-15, maxit = 200)
fits <- list(poisson = glm(yp ~ x, family = poisson, control = tight),
             binary  = glm(yb ~ x, family = binomial, control = tight),
             gamma   = glm(yg ~ x, family = Gamma(link = "log"), control = tight))
out <- NULL
for (m in names(fits)) {
  f <- fits[[m]]
  add <- function(what, v) out <<- rbind(out, data.frame(model = m, what = what,
    v1 = v[1], v2 = v[2], v3 = v[3]))
  add("coef", c(coef(f), summary(f)$dispersion))
  vc <- function(V) c(V[1, 1], V[2, 1], V[2, 2])
  add("model", vc(vcov(f)))
  for (t in c("HC0", "HC1", "HC2", "HC3")) add(t, vc(vcovHC(f, type = t)))
}
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
out[, 3:5] <- lapply(out[, 3:5], function(v) format(v, digits = 17))
write.csv(out, file.path(here, "sandwich_glm.csv"), row.names = FALSE, quote = FALSE)
