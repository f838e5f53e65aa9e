# Reference values of the GCOORD= rules of a G-side spatial random effect
# (examples/tests/test_peltrax_spatial.cpp) and their data
# (examples/data/spatial_sites_spread.csv), which this script also writes.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_gcoord_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The first 12 sites of spatial_sites.csv, three observations each, every
# observation recorded at its own place near its site's: a site's first, last
# and mean place differ, and by different amounts for different sites, so the
# distances between the sites differ by rule. With the site effects
# correlated by exp(-d / range), the REML criterion and the generalized
# least-squares estimates at given covariance parameters are written out
# densely for each rule; the residual variance is profiled, the site variance
# held at twice it, as the fit from the PARMS values (0.8) (1.5) (0.4) does.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

set.seed(20261217)
sd <- read.csv(file.path(data_dir, "spatial_sites.csv"))
sites <- unique(sd$site)[1:12]
sd <- do.call(rbind, lapply(sites, function(s) head(sd[sd$site == s, ], 3)))
sd$east <- round(sd$east + runif(nrow(sd), -0.8, 0.8), 2)
sd$north <- round(sd$north + runif(nrow(sd), -0.8, 0.8), 2)
sd <- sd[, c("site", "east", "north", "x", "y")]
write.csv(sd, file.path(data_dir, "spatial_sites_spread.csv"), row.names = FALSE, quote = FALSE)
sd <- read.csv(file.path(data_dir, "spatial_sites_spread.csv"))

par <- c(0.8, 1.5, 0.4)  # Variance, SP(EXP) range, Residual
Z <- model.matrix(~ 0 + factor(site, levels = sites), sd)
X <- model.matrix(~ x, sd)
place <- list(first = function(v) v[1], last = function(v) v[length(v)], mean = mean)
for (rule in names(place)) {
  pc <- sapply(c("east", "north"), function(k) tapply(sd[[k]], factor(sd$site, levels = sites), place[[rule]]))
  D <- as.matrix(dist(pc))
  V0 <- Z %*% (par[1] / par[3] * exp(-D / par[2])) %*% t(Z) + diag(nrow(sd))
  ch <- chol(V0); Vi <- chol2inv(ch)
  A <- t(X) %*% Vi %*% X
  beta <- solve(A, t(X) %*% Vi %*% sd$y)
  r <- sd$y - X %*% beta
  m <- nrow(sd) - ncol(X)
  s2 <- as.numeric(t(r) %*% Vi %*% r) / m
  m2rll <- 2 * sum(log(diag(ch))) + as.numeric(determinant(A)$modulus) + m * (log(s2) + 1 + log(2 * pi))
  add(rule, "m2rll", "", m2rll)
  add(rule, "covparm", "Variance", par[1] / par[3] * s2)
  add(rule, "covparm", "Residual", s2)
  add(rule, "estimate", "Intercept", beta[1])
  add(rule, "estimate", "x", beta[2])
}
write_reference("peltrax_gcoord_reference.csv")
