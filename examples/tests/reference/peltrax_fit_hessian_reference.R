# The Hessian of -log L at the estimates of a Poisson fit without random
# effects (examples/data/glmcounts.csv): the inverse of glm's covariance, with
# the last level of grp as reference (its row and column are zero in the
# table). Run: Rscript peltrax_fit_hessian_reference.R > peltrax_fit_hessian_reference.csv
d <- read.csv(file.path("..", "..", "data", "glmcounts.csv"))
d$grp <- relevel(factor(d$grp), ref = "c")
fit <- glm(count ~ grp + x, family = poisson, data = d)
h <- solve(vcov(fit))
names <- c("(Intercept)", "grpa", "grpb", "x")
out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
for (i in seq_along(names))
  for (j in seq_along(names))
    out[nrow(out) + 1, ] <- list("poisson", names[i], names[j], h[i, j])
write.csv(out, stdout(), row.names = FALSE)
