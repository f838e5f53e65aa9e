# Reference values for the box plots by level of the graph examples: per
# level of grp in examples/data/glmcounts.csv, the box statistics of the
# working residuals (the residuals on the linear predictor's scale) and of
# the response residuals of R's glm (Poisson, log link), and of the counts.
# Quartiles are R's default quantiles (type 7, linear interpolation between
# order statistics); the whiskers reach the most extreme values within 1.5
# interquartile ranges of the quartiles, and the values beyond are outliers
# (boxplot.stats takes the same rule from Tukey's hinges, fivenum, which can
# differ from the type-7 quartiles; both are written). Run on a development
# machine:
#   Rscript examples/tests/reference/box_statistics_reference.R examples/data examples/tests/reference
# CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "glmcounts.csv"))
d$grp <- relevel(factor(d$grp), ref = "c")
fit <- glm(count ~ grp + x, family = poisson(link = "log"), data = d,
           control = glm.control(epsilon = 1e-14, maxit = 100))
values <- list(working = residuals(fit, type = "working"),
               response = residuals(fit, type = "response"),
               observed = d$count)
rows <- list()
for (what in names(values)) {
  v <- values[[what]]
  for (level in sort(unique(as.character(d$grp)))) {
    x <- v[as.character(d$grp) == level]
    q <- unname(quantile(x, c(0.25, 0.5, 0.75), type = 7))
    iqr <- q[3] - q[1]
    inside <- x[x >= q[1] - 1.5 * iqr & x <= q[3] + 1.5 * iqr]
    out <- sort(x[x < q[1] - 1.5 * iqr | x > q[3] + 1.5 * iqr])
    bs <- boxplot.stats(x)
    rows[[length(rows) + 1]] <- data.frame(
      values = what, level = level, n = length(x), mean = mean(x),
      q1 = q[1], median = q[2], q3 = q[3],
      low_whisker = min(q[1], inside), high_whisker = max(q[3], inside),
      outliers = paste(format(out, digits = 17), collapse = " "),
      hinge_low = bs$stats[2], hinge_high = bs$stats[4], tukey_outliers = length(bs$out))
  }
}
write.csv(do.call(rbind, rows), file.path(out_dir, "box_statistics_reference.csv"), row.names = FALSE)
