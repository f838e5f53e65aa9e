# Reference values for the Hotelling-Lawley tests of the within-subject
# effects (test_korvel_margins.cpp): the orthodontic distances at ages 8, 10,
# 12 and 14 of 27 children, between-subject Sex, within-subject age, fitted
# with an unstructured R. Run on a development machine:
#   Rscript examples/tests/reference/korvel_hotelling_reference.R examples/data examples/tests/reference
# Writes korvel_hotelling_reference.csv: model, quantity, name, value. CI never runs R.
#
# The multivariate linear model of the four distances on Sex (sum-to-zero
# coding, so that the age test is the Type 3 one, averaged with equal weights
# over Sex) gives the hypothesis and error SSCP matrices of the age contrasts
# by first principles (Type 3 and Type 1 hypotheses); with one between-subject degree of freedom for each
# test the Hotelling-Lawley trace T gives the exact F = T (e - g + 1) / g on
# g and e - g + 1 df (g = 3 contrasts, e = 25 error df), which both the McKeon
# and the Pillai-Samson approximations reproduce.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
d <- read.csv(file.path(data_dir, "orthodont.csv"))
w <- reshape(d[, c("Subject", "Sex", "age", "distance")], idvar = c("Subject", "Sex"),
             timevar = "age", direction = "wide")
Y <- as.matrix(w[, paste0("distance.", c(8, 10, 12, 14))])
sex <- factor(w$Sex)
X <- cbind(1, ifelse(sex == levels(sex)[1], 1, -1))
M <- cbind(c(1, -1, 0, 0), c(0, 1, -1, 0), c(0, 0, 1, -1))  # age contrasts
YM <- Y %*% M
B <- solve(crossprod(X), crossprod(X, YM))
E <- crossprod(YM - X %*% B)
e <- nrow(X) - ncol(X)
g <- ncol(M)
rows <- list()
add <- function(type, term, H) {
  trace <- sum(diag(H %*% solve(E)))
  f <- trace * (e - g + 1) / g
  rows[[length(rows) + 1]] <<- data.frame(model = paste0("hotelling", type),
                                          quantity = c("NumDF", "DenDF", "FValue", "ProbF"), name = term,
                                          value = format(c(g, e - g + 1, f, pf(f, g, e - g + 1, lower.tail = FALSE)),
                                                         digits = 17))
}
term_h <- function(k) {
  Lb <- B[k, , drop = FALSE]
  t(Lb) %*% solve(solve(crossprod(X))[k, k, drop = FALSE]) %*% Lb
}
# Type 3: age averaged with equal weights over Sex (the intercept under
# sum-to-zero coding), and Sex*age (the Sex column).
add(3, "age", term_h(1))
add(3, "Sex*age", term_h(2))
# Type 1: age after Sex alone, the mean of the contrasts over all children
# (the sample-size weighted average over Sex); Sex*age as in Type 3.
ybar <- colMeans(YM)
add(1, "age", nrow(YM) * ybar %*% t(ybar))
add(1, "Sex*age", term_h(2))
out <- do.call(rbind, rows)
write.csv(out, file.path(out_dir, "korvel_hotelling_reference.csv"), row.names = FALSE, quote = TRUE)
