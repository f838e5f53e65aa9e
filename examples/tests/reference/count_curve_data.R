# The data set examples/data/count_curve.csv: negative binomial counts about
# a smooth curve in x (examples/tests/programs/smoother_df_methods.ovr).
# Run on a development machine from the checkout:
#   Rscript examples/tests/reference/count_curve_data.R examples/data
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "examples/data"
set.seed(12)
n <- 120
x <- round(seq(0, 12, length.out = n), 2)
mu <- exp(2 + 1.2 * sin(x / 2))
y <- rnbinom(n, mu = mu, size = 10)
write.csv(data.frame(x = x, count = y), file.path(out_dir, "count_curve.csv"), row.names = FALSE, quote = FALSE)
