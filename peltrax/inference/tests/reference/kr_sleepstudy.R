# Kenward-Roger terms of a REML fit of Reaction ~ Days + (Days | Subject) on
# lme4's sleepstudy data with every seventh row left out (unbalanced): the unadjusted covariance Phi of the fixed effects,
# the asymptotic covariance W of the four covariance parameters, the matrices
# P_i, and the denominator df and F scale of the joint test of both fixed
# effects and of the test of Days against an intercept-only contrast pair.
# Writes kr_sleepstudy.csv next to this script: one row per item, values in
# packed order (lower triangle by rows).
library(lme4)
library(pbkrtest)
d <- sleepstudy[-seq(1, nrow(sleepstudy), by = 7), ]
fit <- lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE)
adj <- vcovAdj(fit)
phi <- as.matrix(vcov(fit))
W <- attr(adj, "W")
P <- attr(adj, "P")
packed <- function(M) { M <- as.matrix(M); unlist(lapply(seq_len(nrow(M)), function(i) M[i, 1:i])) }
out <- list()
put <- function(name, v) out[[length(out) + 1]] <<- paste(c(name, format(v, digits = 17)), collapse = ",")
put("phi", packed(phi))
put("adj", packed(as.matrix(adj)))
put("beta", fixef(fit))
put("w", packed(W))
for (i in seq_along(P)) put(paste0("d", i - 1), packed(phi %*% P[[i]] %*% phi))
tests <- list(both = diag(2), contrast = rbind(c(1, 1), c(1, 3)))
for (n in names(tests)) {
  L <- tests[[n]]
  k <- KRmodcomp(fit, L)
  put(paste0("kr_", n), c(k$stats$ddf, k$stats$F.scaling, k$stats$Fstat))
}
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
writeLines(c("item,values", unlist(out)), file.path(here, "kr_sleepstudy.csv"))
