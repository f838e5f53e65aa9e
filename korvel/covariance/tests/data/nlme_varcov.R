# R_i and V_i of subject M01 of nlme's Orthodont from lme fits with a random
# intercept and AR(1), varIdent + AR(1) (heterogeneous AR(1)) and compound
# symmetry residuals. Run: Rscript nlme_varcov.R (writes nlme_varcov.csv here).
# Columns: model, matrix (R or V or param), row, col, value.
suppressPackageStartupMessages(library(nlme))
data(Orthodont)
fits <- list(
  AR1 = lme(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
            correlation = corAR1(form = ~ 1 | Subject)),
  ARH1 = lme(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
             correlation = corAR1(form = ~ 1 | Subject),
             weights = varIdent(form = ~ 1 | factor(age))),
  CS = lme(distance ~ age, random = ~ 1 | Subject, data = Orthodont,
           correlation = corCompSymm(form = ~ 1 | Subject)))
out <- NULL
add <- function(model, what, m) {
  for (i in seq_len(nrow(m))) for (j in seq_len(ncol(m)))
    out <<- rbind(out, data.frame(model = model, matrix = what, row = i, col = j,
                                  value = sprintf("%.17g", m[i, j])))
}
for (name in names(fits)) {
  f <- fits[[name]]
  add(name, "R", as.matrix(getVarCov(f, individuals = "M01", type = "conditional")[[1]]))
  add(name, "V", as.matrix(getVarCov(f, individuals = "M01", type = "marginal")[[1]]))
  add(name, "G", as.matrix(getVarCov(f)))
}
write.csv(out, "nlme_varcov.csv", row.names = FALSE, quote = FALSE)
