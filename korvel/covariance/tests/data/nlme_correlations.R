# Reference correlation matrices from nlme for the covariance element tests.
# Run: Rscript nlme_correlations.R  (writes nlme_correlations.csv here)
# Columns: structure, row, col (1-based), value. Points for the spatial
# structures: (0,0), (1,0.5), (0.3,1.7), (2.2,1.1); time 1..4 for the serial ones.
suppressPackageStartupMessages(library(nlme))
d <- data.frame(g = factor(rep(1, 4)), t = 1:4, x = c(0, 1, 0.3, 2.2), y = c(0, 0.5, 1.7, 1.1))
out <- NULL
add <- function(name, m) {
  for (i in seq_len(nrow(m))) for (j in seq_len(ncol(m)))
    out <<- rbind(out, data.frame(structure = name, row = i, col = j, value = sprintf("%.17g", m[i, j])))
}
cm <- function(cs) { m <- corMatrix(Initialize(cs, d)); if (is.list(m)) m[[1]] else m }
add("AR1", cm(corAR1(0.6, form = ~ t | g)))
add("AR1neg", cm(corAR1(-0.5, form = ~ t | g)))
add("CS", cm(corCompSymm(0.3, form = ~ t | g)))
add("UNR", cm(corSymm(c(0.1, 0.2, 0.3, -0.1, 0.05, 0.25), form = ~ t | g)))
add("EXP", cm(corExp(2, form = ~ x + y | g)))
add("GAU", cm(corGaus(2, form = ~ x + y | g)))
add("SPH", cm(corSpher(3, form = ~ x + y | g)))
add("LIN", cm(corLin(5, form = ~ x + y | g)))
add("POW", cm(corCAR1(0.7, form = ~ t | g)))
add("ARMA", cm(corARMA(c(0.6, 0.2), form = ~ t | g, p = 1, q = 1)))
write.csv(out, "nlme_correlations.csv", row.names = FALSE, quote = FALSE)
