# Reference values for the PELTRAX result tables: a logistic regression of
# the binary response y (modelled event: its first level, "no") on the CLASS
# variable a (last level the reference, as in the system's coding) and x.
# Writes logit.csv (the data) and logit_reference.csv (name,value).
set.seed(36)
n <- 24
a <- rep(c("p", "q", "r"), length.out = n)
x <- round(runif(n, 0, 4), 2)
eta <- -0.5 + c(p = 0.8, q = -0.4, r = 0)[a] + 0.45 * x
y <- ifelse(runif(n) < plogis(eta), "no", "yes")
d <- data.frame(a = a, x = x, y = y)
write.csv(d, "logit.csv", row.names = FALSE, quote = FALSE)

d$a <- relevel(factor(d$a), ref = "r")
d$a <- factor(d$a, levels = c("r", "p", "q"))
fit <- glm(I(y == "no") ~ a + x, family = binomial, data = d)
b <- coef(fit)                        # (Intercept), ap, aq, x
V <- vcov(fit)
# Order of the system's design: Intercept, a=p, a=q, a=r (singular), x.
ord <- c("(Intercept)", "ap", "aq", "x")
est <- b[ord]
se <- sqrt(diag(V))[ord]
rdf <- n - length(b)                  # residual degrees of freedom
tval <- est / se
prob <- 2 * pt(-abs(tval), rdf)
q <- qt(0.975, rdf)
ll <- as.numeric(logLik(fit))
k <- length(b)
out <- data.frame(name = character(), value = numeric())
add <- function(nm, v) out[nrow(out) + 1, ] <<- list(nm, v)
for (i in seq_along(ord)) {
  add(paste0("est", i), est[i]); add(paste0("se", i), se[i])
  add(paste0("t", i), tval[i]); add(paste0("p", i), prob[i])
  add(paste0("lower", i), est[i] - q * se[i]); add(paste0("upper", i), est[i] + q * se[i])
}
add("rdf", rdf)
Vo <- V[ord, ord]
C <- cov2cor(Vo)
I <- solve(Vo)
for (i in 1:4) for (j in 1:4) {
  add(sprintf("cov%d%d", i, j), Vo[i, j])
  add(sprintf("corr%d%d", i, j), C[i, j])
  add(sprintf("inv%d%d", i, j), I[i, j])
}
add("m2ll", -2 * ll)
add("aic", AIC(fit))
add("aicc", AIC(fit) + 2 * k * (k + 1) / (n - k - 1))
add("bic", BIC(fit))
add("caic", -2 * ll + k * (log(n) + 1))
add("hqic", -2 * ll + 2 * k * log(log(n)))
pearson <- sum(residuals(fit, type = "pearson")^2)
add("pearson", pearson)
add("pearson_df", pearson / rdf)   # the restricted default divides by the residual df
add("n_no", sum(d$y == "no"))
add("n_yes", sum(d$y == "yes"))
write.csv(out, "logit_reference.csv", row.names = FALSE, quote = FALSE)

# Wald tests of the effects: Type 2 and Type 3 (sum-to-zero contrasts).
suppressPackageStartupMessages(library(car))
options(contrasts = c("contr.sum", "contr.poly"))
fit3 <- glm(I(y == "no") ~ a + x, family = binomial, data = d)
for (type in 2:3) {
  an <- Anova(fit3, type = type, test.statistic = "Wald")
  for (eff in c("a", "x")) {
    out[nrow(out) + 1, ] <- list(sprintf("t%d_%s_chisq", type, eff), an[eff, "Chisq"])
    out[nrow(out) + 1, ] <- list(sprintf("t%d_%s_df", type, eff), an[eff, "Df"])
    f <- an[eff, "Chisq"] / an[eff, "Df"]
    out[nrow(out) + 1, ] <- list(sprintf("t%d_%s_f", type, eff), f)
    out[nrow(out) + 1, ] <- list(sprintf("t%d_%s_pf", type, eff), pf(f, an[eff, "Df"], rdf, lower.tail = FALSE))
    out[nrow(out) + 1, ] <- list(sprintf("t%d_%s_pchisq", type, eff), an[eff, "Pr(>Chisq)"])
  }
}
write.csv(out, "logit_reference.csv", row.names = FALSE, quote = FALSE)

# The Hessian of the negative log likelihood at the estimates (numerical, as
# optimHess takes it), in the system's order without the singular column.
options(contrasts = c("contr.treatment", "contr.poly"))
Xr <- model.matrix(fit)[, c("(Intercept)", "ap", "aq", "x")]
yr <- as.numeric(d$y == "no")
nll <- function(b) { eta <- Xr %*% b; -sum(yr * eta - log1p(exp(eta))) }
H <- optimHess(est, nll)
for (i in 1:4) for (j in 1:4) out[nrow(out) + 1, ] <- list(sprintf("hess%d%d", i, j), H[i, j])
write.csv(out, "logit_reference.csv", row.names = FALSE, quote = FALSE)
