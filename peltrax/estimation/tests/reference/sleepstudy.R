# The sleepstudy data of lme4 and its REML and ML fits of
# Reaction ~ Days + (Days | Subject): the oracle of the pseudo-likelihood
# driver on a normal linear model (RSPL = REML, MSPL = ML).
library(lme4)
d <- sleepstudy
write.csv(data.frame(Reaction = sprintf("%.4f", d$Reaction), Days = d$Days,
                     Subject = as.integer(as.character(d$Subject))),
          "sleepstudy.csv", row.names = FALSE, quote = FALSE)
fits <- list(reml = lmer(Reaction ~ Days + (Days | Subject), d, REML = TRUE),
             ml = lmer(Reaction ~ Days + (Days | Subject), d, REML = FALSE))
rows <- lapply(names(fits), function(k) {
  m <- fits[[k]]
  v <- as.data.frame(VarCorr(m))$vcov
  data.frame(fit = k, b0 = fixef(m)[1], b1 = fixef(m)[2], g11 = v[1], g21 = v[3], g22 = v[2],
             sigma2 = v[4], criterion = if (k == "reml") REMLcrit(m) else deviance(m))
})
write.csv(format(do.call(rbind, rows), digits = 15), "sleepstudy_fits.csv",
          row.names = FALSE, quote = FALSE)
