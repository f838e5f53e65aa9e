# Cluster-robust covariances of a linear regression with six clusters of
# unequal size (clubSandwich::vcovCR with types CR0, CR1p, CR2 and CR3, the
# working covariance the identity): the reference of the empirical covariance
# by subjects. Writes cluster_sandwich.csv next to this script: the data
# (cluster, x, y) and each covariance in packed order.
library(clubSandwich)
cluster <- rep(1:6, times = c(3, 4, 2, 5, 3, 4))
x <- c(0.3, 1.1, 2.0, 0.5, 0.9, 1.7, 2.6, 0.2, 1.4, 0.8, 1.2, 1.9, 2.4, 3.0, 0.4, 1.6, 2.2,
       0.7, 1.3, 2.1, 2.8)
y <- c(1.2, 2.9, 4.1, 1.0, 2.2, 3.9, 5.8, 0.9, 3.1, 2.4, 2.0, 4.6, 5.1, 6.9, 1.5, 3.0, 4.4,
       2.1, 3.3, 4.0, 6.2)
fit <- lm(y ~ x)
packed <- function(M) c(M[1, 1], M[2, 1], M[2, 2])
out <- c(paste(c("cluster", cluster), collapse = ","), paste(c("x", x), collapse = ","),
         paste(c("y", y), collapse = ","))
for (t in c("CR0", "CR1p", "CR2", "CR3")) {
  V <- as.matrix(vcovCR(fit, cluster = cluster, type = t))
  out <- c(out, paste(c(t, format(packed(V), digits = 17)), collapse = ","))
}
out <- c(out, paste(c("coef", format(coef(fit), digits = 17)), collapse = ","))
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
writeLines(c("item,values", out), file.path(here, "cluster_sandwich.csv"))
