# Kenward-Roger adjusted covariance of a REML fit of
# Reaction ~ Days + (Days | Subject) on lme4's sleepstudy data with every
# seventh row left out (unbalanced), from pbkrtest: the covariance
# parameters (G's lower triangle by rows, then the residual variance), the
# unadjusted covariance Phi, pbkrtest's W, its adjusted covariance Phi_A and
# Phi P_i Phi, with the KR df and F scale of three tests. Writes
# kr_terms_sleepstudy.csv next to this script (one row per item, values in
# packed order, lower triangle by rows) and the data it fitted,
# kr_terms_sleepstudy_data.csv (Subject index from 0, Days, Reaction).
library(lme4)
library(pbkrtest)
d <- sleepstudy[-seq(1, nrow(sleepstudy), by = 7), ]
fit <- lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
adj <- vcovAdj(fit)
phi <- as.matrix(vcov(fit))
W <- attr(adj, "W")
P <- attr(adj, "P")
G <- as.matrix(VarCorr(fit)$Subject)
packed <- function(M) { M <- as.matrix(M); unlist(lapply(seq_len(nrow(M)), function(i) M[i, 1:i])) }
out <- list()
put <- function(name, v) out[[length(out) + 1]] <<- paste(c(name, format(v, digits = 17)), collapse = ",")
put("theta", c(packed(G), sigma(fit)^2))
put("phi", packed(phi))
put("adj", packed(as.matrix(adj)))
put("w", packed(W))
for (i in seq_along(P)) put(paste0("d", i - 1), packed(phi %*% P[[i]] %*% phi))
tests <- list(days = rbind(c(0, 1)), both = diag(2), contrast = rbind(c(1, 1), c(1, 3)))
for (n in names(tests)) {
  L <- tests[[n]]
  k <- KRmodcomp(fit, L)
  put(paste0("kr_", n), c(k$stats$ddf, k$stats$F.scaling))
}
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
writeLines(c("item,values", unlist(out)), file.path(here, "kr_terms_sleepstudy.csv"))
write.csv(data.frame(subject = as.integer(factor(d$Subject)) - 1, days = d$Days, reaction = d$Reaction),
          file.path(here, "kr_terms_sleepstudy_data.csv"), row.names = FALSE)
