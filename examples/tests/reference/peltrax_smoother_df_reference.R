# Reference values for the containment df of a smoother
# (examples/tests/test_peltrax_smoother_df.cpp). Run on a development machine,
# after running the test's program with its tables saved:
#   build/host/ovr examples/tests/programs/smoother_df.ovr --data examples/data --out RUN --save-tables
#   Rscript examples/tests/reference/peltrax_smoother_df_reference.R RUN examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# From each fit's design matrices [X Z] (OUTDESIGN=), its G (the G table)
# and its residual variance s2 (CovParms), the hat matrix of the mixed model
# H = [X Z] C [X Z]' / s2, C the inverse of the mixed-model equations
# [X Z]'[X Z] / s2 + blockdiag(0, G^-1); the df is N - tr(H).
args <- commandArgs(trailingOnly = TRUE)
run_dir <- args[1]
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
rows <- list()
for (k in 1:2) {
  model <- c("rsmooth", "pspline")[k]
  d <- read.csv(file.path(run_dir, paste0("design_", model, ".csv")), check.names = FALSE)
  W <- as.matrix(d[, grep("^_[XZ][0-9]+$", names(d))])
  g <- read.csv(file.path(run_dir, paste0("s", k, "_g.csv")))
  G <- as.matrix(g[, grep("^Col[0-9]+$", names(g))])
  cp <- read.csv(file.path(run_dir, paste0("s", k, "_covparms.csv")))
  s2 <- cp$Estimate[cp$CovParm == "Residual"]
  p <- length(grep("^_X", colnames(W))); q <- ncol(G)
  A <- crossprod(W) / s2
  D <- A
  D[p + 1:q, p + 1:q] <- D[p + 1:q, p + 1:q] + solve(G)
  trace <- sum(diag(solve(D, A)))
  rows[[k]] <- data.frame(model = model, quantity = "dendf", name = "x",
                          value = format(nrow(W) - trace, digits = 17))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_smoother_df_reference.csv"), row.names = FALSE,
          quote = TRUE)
