# Reference values of REPEATED LOCAL=POM: orthodont, distance = age Sex, each
# row's variance s |m|^t, where m is the row's mean under the fixed effects of
# orthodont_pom.csv (no correlation between rows). The REML optimum of
# -2 log restricted likelihood written out directly (with its constant);
# KORVEL reports t as "POM" and s as "Residual".
#   Rscript examples/tests/reference/korvel_local_pom.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
d <- orthodont_design(data_dir)
X <- model.matrix(~ age + Sex, d$data)
b <- read.csv(file.path(data_dir, "orthodont_pom.csv"))$Estimate
# The data set's columns: Intercept, age, Sex Female, Sex Male.
m <- b[1] + b[2] * d$data$age + ifelse(d$data$Sex == "Female", b[3], b[4])
rows <- as.list(seq_along(d$y))
f0 <- criterion(X, d$y, rows, function(t, g) matrix(t[2] * abs(m[g])^t[1], 1, 1))
f <- function(t) if (t[2] <= 0) 1e10 else f0(t)
p <- polish(f, c(0, 5))
out <- data.frame(model = "orthodont_local_pom", quantity = c("m2rll", "covparm", "covparm"),
                  name = c("", "POM", "Residual"), value = trimws(format(c(f(p), p), digits = 17)))
write.csv(out, file.path(out_dir, "korvel_local_pom.csv"), row.names = FALSE)
