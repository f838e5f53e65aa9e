# Weighted per-subject crossproducts of [X Z y] for sleepstudy with a
# weight variable, and the same data shuffled: the records the set-up keeps
# per subject are crossprod(sqrt(w) * cbind(X, Z, y)) whatever the input order.
# Run: Rscript make_weighted_crossproducts.R ../../../../../shared/data
library(lme4)
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "../../../../../shared/data"

ss <- read.csv(file.path(dir, "sleepstudy.csv"), na.strings = ".")
ss$w <- 1 + (ss$Days %% 3) / 2
ss$Subject <- factor(ss$Subject)
set.seed(11)
shuffled <- ss[sample(nrow(ss)), ]
write.csv(ss[, c("Subject", "Days", "Reaction", "w")], "sleepstudy_weighted.csv",
          row.names = FALSE, quote = FALSE)
write.csv(shuffled[, c("Subject", "Days", "Reaction", "w")], "sleepstudy_weighted_shuffled.csv",
          row.names = FALSE, quote = FALSE)

# X and Z from the model frame lme4 builds; subjects in order of first appearance
# in the sorted file (the set-up numbers subjects by their class levels).
f <- lFormula(Reaction ~ Days + (1 + Days | Subject), data = ss)
X <- f$X
Zt <- as.matrix(f$reTrms$Zt)
out <- NULL
for (s in levels(ss$Subject)) {
  rows <- which(ss$Subject == s)
  zcols <- grep(paste0("^", s, "$"), rownames(Zt))
  m <- cbind(X[rows, ], t(Zt[zcols, rows]), ss$Reaction[rows])
  a <- crossprod(sqrt(ss$w[rows]) * m)
  low <- which(lower.tri(a, diag = TRUE), arr.ind = TRUE)
  low <- low[order(low[, 1], low[, 2]), ]
  out <- rbind(out, data.frame(subject = s, value = sprintf("%.17g", a[low])))
}
write.csv(out, "sleepstudy_weighted_crossproducts.csv", row.names = FALSE, quote = FALSE)
