# The field trial of examples/peltrax_nested.ovr: six blocks, four plots and
# three rows in each block (plots and rows crossed inside a block), one
# observation per plot and row. Run from the repository root:
#   Rscript examples/tests/reference/field_rows.R
set.seed(2812)
d <- expand.grid(row = 1:3, plot = 1:4, block = 1:6)
d <- d[, c("block", "plot", "row")]
bl <- rnorm(6, 0, 1.2); pl <- matrix(rnorm(24, 0, 0.9), 6); rw <- matrix(rnorm(18, 0, 0.7), 6)
d$x <- round(runif(nrow(d), 0, 10), 2)
d$y <- round(20 + 0.4 * d$x + bl[d$block] + pl[cbind(d$block, d$plot)] + rw[cbind(d$block, d$row)] + rnorm(nrow(d), 0, 0.6), 3)
d$block <- paste0("B", d$block)
write.csv(d, "examples/data/field_rows.csv", row.names = FALSE, quote = FALSE)
