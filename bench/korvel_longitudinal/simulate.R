# Repeated measures of many subjects for the longitudinal benchmark: ten
# rows per subject at t = 0..9, y = 250 + b0 + (10 + b1) t + e with
# b0 ~ N(0, 25^2), b1 ~ N(0, 6^2) and e ~ N(0, 25^2), seeded.
#   Rscript bench/korvel_longitudinal/simulate.R SUBJECTS out.csv
args <- commandArgs(TRUE)
subjects <- as.integer(args[1])
set.seed(20261217 + subjects)
t <- rep(0:9, subjects)
id <- rep(seq_len(subjects), each = 10)
b0 <- rnorm(subjects, 0, 25)
b1 <- rnorm(subjects, 0, 6)
y <- 250 + b0[id] + (10 + b1[id]) * t + rnorm(length(t), 0, 25)
write.csv(data.frame(id = id, t = t, y = sprintf("%.6f", y)), args[2], row.names = FALSE, quote = FALSE)
