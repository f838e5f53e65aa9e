# The data of the anisotropic spatial example (examples/data/aniso_fields.csv):
# 10 fields of 16 plots at jittered points of a 4 x 4 grid (coordinates East
# and North), a covariate x, and y = 10 + 0.5 x + e with e of each field
# normal with covariance 4 exp(-sqrt(Q) / 2.5), Q the squared distance after a
# rotation by 30 degrees and a stretch of the second axis by 0.4.
#   Rscript examples/tests/reference/make_aniso_data.R examples/data
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
set.seed(20261215)
range <- 2.5; scale <- 0.4; angle <- pi / 6; variance <- 4
rows <- list()
for (f in 1:10) {
  g <- expand.grid(i = 0:3, j = 0:3)
  east <- round(g$i * 1.5 + runif(16, -0.4, 0.4), 2)
  north <- round(g$j * 1.5 + runif(16, -0.4, 0.4), 2)
  h1 <- outer(east, east, "-"); h2 <- outer(north, north, "-")
  Q <- (h1 * cos(angle) - h2 * sin(angle))^2 + scale^2 * (h1 * sin(angle) + h2 * cos(angle))^2
  V <- variance * exp(-sqrt(Q) / range)
  x <- round(runif(16, 0, 10), 1)
  y <- round(10 + 0.5 * x + as.numeric(t(chol(V)) %*% rnorm(16)), 3)
  rows[[f]] <- data.frame(field = f, east = east, north = north, x = x, y = y)
}
write.csv(do.call(rbind, rows), file.path(data_dir, "aniso_fields.csv"), row.names = FALSE)
