# Reference values for the PELTRAX example of the analysis of means
# (examples/peltrax_inference_anom.ovr). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_inference_anom_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# count ~ grp + x by least squares. The LS-means of grp at the mean of x,
# their covariance L C L', the ANOM average a = sum w_i l_i with weights
# 1/Var(LS-mean i) normalised, and each difference l_i - a with its error, t
# and p-value. The Nelson-adjusted p-value of a difference is
# P(max_j |T_j| >= |t_i|) for the multivariate t of the three differences
# (their correlation from the covariance, the residual df), from mvtnorm.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
suppressPackageStartupMessages({ library(mvtnorm) })
options(digits = 17)

d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- factor(d$grp, levels = c("a", "b", "c"))
fit <- lm(count ~ 0 + grp + x, d)
b <- coef(fit)
C <- vcov(fit)
df <- fit$df.residual
L <- cbind(diag(3), mean(d$x))
m <- drop(L %*% b)
V <- L %*% C %*% t(L)
w <- 1 / diag(V)
w <- w / sum(w)
a <- colSums(w * L)
D <- L - matrix(a, 3, ncol(L), byrow = TRUE)
est <- drop(D %*% b)
S <- D %*% C %*% t(D)
se <- sqrt(diag(S))
t <- est / se
R <- cov2cor(S)
set.seed(1)
for (i in 1:3) {
  lev <- levels(d$grp)[i]
  add("glmcounts", "anom", paste0("est:", lev), est[i])
  add("glmcounts", "anom", paste0("se:", lev), se[i])
  add("glmcounts", "anom", paste0("p:", lev), 2 * pt(-abs(t[i]), df))
  q <- abs(t[i])
  adjp <- 1 - pmvt(lower = rep(-q, 3), upper = rep(q, 3), df = df, corr = R,
                   algorithm = GenzBretz(maxpts = 2e6, abseps = 1e-7))
  add("glmcounts", "anom", paste0("adjp:", lev), adjp)
}
write_reference("peltrax_inference_anom_reference.csv")
