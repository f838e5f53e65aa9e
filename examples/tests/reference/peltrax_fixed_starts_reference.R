# Reference values for the starting fixed effects of fits without random
# effects, each left where it starts (TECHNIQUE=NONE). Run on a development
# machine:
#   Rscript examples/tests/reference/peltrax_fixed_starts_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# nominal, ordinal: verbagg_want, resp with the intercept only: the log
# ratios of the category frequencies to the last category's, and the logits
# of the cumulative proportions.
# choice: glmcounts, count ~ x (Poisson, log link): of the least-squares
# solution of the raw response, zeros and ones, the one whose -log L is
# smallest.
# user_mean: glmcounts, count ~ x (Poisson) with the mean given by the
# statements (_MU_ = exp(_LINP_)): the least-squares solution of the raw
# response.
# working: glmcounts, count ~ x with the log link and the variance equal to
# the mean, linearised about the mean response m: the weighted least-squares
# fit of the working response log(m) + (y - m)/m with weights m (all equal).
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = value))

v <- read.csv(file.path(data_dir, "verbagg_want.csv"))
n <- table(factor(v$resp, levels = c("no", "perhaps", "yes")))
add("nominal", "estimate", "no", log(n[["no"]] / n[["yes"]]))
add("nominal", "estimate", "perhaps", log(n[["perhaps"]] / n[["yes"]]))
cum <- cumsum(n) / sum(n)
add("ordinal", "estimate", "no", qlogis(cum[["no"]]))
add("ordinal", "estimate", "perhaps", qlogis(cum[["perhaps"]]))

g <- read.csv(file.path(data_dir, "glmcounts.csv"))
X <- cbind(1, g$x)
nll <- function(b) -sum(dpois(g$count, exp(drop(X %*% b)), log = TRUE))
cands <- list(coef(lm(count ~ x, g)), c(0, 0), c(1, 1))
f <- sapply(cands, nll)
best <- cands[[which.min(f)]]
add("choice", "objective", "ls", f[1])
add("choice", "objective", "zeros", f[2])
add("choice", "objective", "ones", f[3])
add("choice", "estimate", "Intercept", best[1])
add("choice", "estimate", "x", best[2])

ls <- coef(lm(count ~ x, g))
add("user_mean", "estimate", "Intercept", ls[[1]])
add("user_mean", "estimate", "x", ls[[2]])

m <- mean(g$count)
w <- coef(lm(I(log(m) + (count - m) / m) ~ x, g))
add("working", "estimate", "Intercept", w[[1]])
add("working", "estimate", "x", w[[2]])
write.csv(out, file.path(out_dir, "peltrax_fixed_starts_reference.csv"), row.names = FALSE)
