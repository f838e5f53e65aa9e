# Evaluation counts of R's optimisers on the bridge's test set, for the table of
# bench_nlo. Run: Rscript reference_counts.R > reference_counts.csv
rosen <- function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2
rosen_g <- function(x) c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]), 200 * (x[2] - x[1]^2))
xrosen <- function(x) sum(sapply(seq(1, length(x), 2), function(i) rosen(x[i:(i + 1)])))
xrosen_g <- function(x) unlist(lapply(seq(1, length(x), 2), function(i) rosen_g(x[i:(i + 1)])))
wood <- function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2 + 90 * (x[4] - x[3]^2)^2 + (1 - x[3])^2 +
  10.1 * ((x[2] - 1)^2 + (x[4] - 1)^2) + 19.8 * (x[2] - 1) * (x[4] - 1)
wood_g <- function(x) c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]),
  200 * (x[2] - x[1]^2) + 20.2 * (x[2] - 1) + 19.8 * (x[4] - 1),
  -360 * x[3] * (x[4] - x[3]^2) - 2 * (1 - x[3]),
  180 * (x[4] - x[3]^2) + 20.2 * (x[4] - 1) + 19.8 * (x[2] - 1))
beale <- function(x) (1.5 - x[1] + x[1] * x[2])^2 + (2.25 - x[1] + x[1] * x[2]^2)^2 +
  (2.625 - x[1] + x[1] * x[2]^3)^2
beale_g <- function(x) {
  y <- x[2]; t1 <- 1.5 - x[1] + x[1] * y; t2 <- 2.25 - x[1] + x[1] * y^2; t3 <- 2.625 - x[1] + x[1] * y^3
  c(2 * t1 * (y - 1) + 2 * t2 * (y^2 - 1) + 2 * t3 * (y^3 - 1),
    2 * t1 * x[1] + 4 * t2 * x[1] * y + 6 * t3 * x[1] * y^2)
}
powell <- function(x) (x[1] + 10 * x[2])^2 + 5 * (x[3] - x[4])^2 + (x[2] - 2 * x[3])^4 + 10 * (x[1] - x[4])^4
powell_g <- function(x) {
  a <- x[1] + 10 * x[2]; b <- x[3] - x[4]; c <- x[2] - 2 * x[3]; d <- x[1] - x[4]
  c(2 * a + 40 * d^3, 20 * a + 4 * c^3, 10 * b - 8 * c^3, -10 * b - 40 * d^3)
}
probs <- list(
  list("Rosenbrock", rosen, rosen_g, c(-1.2, 1)),
  list("ExtendedRosenbrock10", xrosen, xrosen_g, rep(c(-1.2, 1), 5)),
  list("Wood", wood, wood_g, c(-3, -1, -3, -1)),
  list("Beale", beale, beale_g, c(1, 1)),
  list("PowellSingular", powell, powell_g, c(3, -1, 0, 1)))
cat("problem,optim_bfgs_fn,optim_bfgs_gr,nlminb_fn,nlminb_gr\n")
for (p in probs) {
  o <- optim(p[[4]], p[[2]], p[[3]], method = "BFGS", control = list(maxit = 1000))
  m <- nlminb(p[[4]], p[[2]], p[[3]])
  cat(sprintf("%s,%d,%d,%d,%d\n", p[[1]], o$counts[1], o$counts[2], m$evaluations[1], m$evaluations[2]))
}
