# Reference values of the AsyCov and AsyCorr tables: the asymptotic
# covariance of the covariance parameters, 2 H^-1 with H the Hessian (by
# numDeriv) of -2 log restricted likelihood written out directly, at the
# REML optimum of orthodont with a random intercept and AR(1) errors
# (parameters Intercept, AR(1), Residual; V_i = s J + r C(rho)); and its
# correlations; the confidence limits of CL.
#   Rscript examples/tests/reference/korvel_asycov_reference.R examples/data examples/tests/reference
# Writes korvel_asycov_reference.csv: model, quantity, name, value. CI never runs R.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "reference_common.R"))  # data_dir, out_dir, add, write_reference
source(file.path(here, "korvel_likelihood.R"))  # criterion, polish, orthodont_design
design <- orthodont_design(data_dir)
ages <- split(design$data$age, design$data$Subject)
f <- criterion(design$X, design$y, design$groups, function(t, g) {
  a <- design$data$age[g]
  t[1] + t[3] * t[2]^(abs(outer(a, a, "-")) / 2)
})
start <- c(3.0, 0.5, 2.0)
par <- polish(f, start)
W <- 2 * solve(numDeriv::hessian(f, par))
names <- c("Intercept", "AR(1)", "Residual")
for (i in 1:3) add("orthodont_int_ar1", "estimate", names[i], par[i])
add("orthodont_int_ar1", "m2rll", "", f(par))
C <- cov2cor(W)
for (i in 1:3) for (j in 1:3) {
  add("orthodont_int_ar1", "asycov", paste(names[i], j), W[i, j])
  add("orthodont_int_ar1", "asycorr", paste(names[i], j), C[i, j])
}
# CL (ALPHA=0.1): a variance (bounded below) gets the limits of a scaled
# chi-square with 2 Z^2 degrees of freedom, Z = estimate / standard error;
# the correlation gets the normal Wald limits.
alpha <- 0.1
for (i in 1:3) {
  se <- sqrt(W[i, i]); est <- par[i]
  if (names[i] == "AR(1)") {
    lower <- est - qnorm(1 - alpha / 2) * se; upper <- est + qnorm(1 - alpha / 2) * se
  } else {
    nu <- 2 * (est / se)^2
    lower <- nu * est / qchisq(1 - alpha / 2, nu); upper <- nu * est / qchisq(alpha / 2, nu)
  }
  add("orthodont_int_ar1", "lower", names[i], lower)
  add("orthodont_int_ar1", "upper", names[i], upper)
}
write_reference("korvel_asycov_reference.csv")
