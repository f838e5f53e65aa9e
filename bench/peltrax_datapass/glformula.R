# R's model frame and sparse design set-up of the verbal-aggression model
# (lme4::glFormula: the fixed-effects matrix and the transposed random-effects
# matrix of crossed person and item intercepts), the work beside PELTRAX's
# data pass and one pass of its loader (BM_VerbAggPasses in bench_datapass).
# Prints the median processor seconds of one set-up over 20 runs.
#   Rscript bench/peltrax_datapass/glformula.R examples/data
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
d <- read.csv(file.path(data_dir, "verbagg.csv"), stringsAsFactors = TRUE)
d$id <- factor(d$id)
d$y <- as.integer(d$r2 == "Y")
f <- y ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)
times <- replicate(20, {
  t <- proc.time()
  glFormula(f, data = d, family = binomial)
  u <- proc.time() - t
  u[["user.self"]] + u[["sys.self"]]
})
cat(sprintf("glFormula cpu_s %.4f\n", median(times)))
