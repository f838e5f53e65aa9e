# Reference values of the radial-smoother fits of the PELTRAX smoother example
# (examples/peltrax_smooth.ovr) and the data of its surface
# (examples/data/smooth_surface.csv, written here). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_smooth_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The knots come from a k-d tree written out here: a cell of more points than
# the bucket size splits on the coordinate of largest spread (sum of squares
# less the squared sum over the count; the first of equal ones), at the point
# of rank floor((count - 1) / 2) in that coordinate, which goes left with the
# points before it. Nodes are numbered as they are made, the children of a
# node when it splits. The walk visits the cells depth first, left before
# right, and adds each cell's vertices (vertex v takes coordinate j from the
# upper corner when bit j of v is set) or its centre, unless an equal knot is
# there already. The radial basis is written out too: the kernel r^3 for one
# variable, r^2 log r for two; T = sum sign(lambda) |lambda|^-1/2 q q' over
# the eigenvalues of the knots' kernel matrix; Z = Q T with Q the kernel of
# the distances from the observations to the knots; u ~ N(0, s2 I). The REML
# criterion of y = X b + Z u + e is minimised densely.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

set.seed(27182)
n <- 100
s <- data.frame(east = round(runif(n, 0, 4), 6), north = round(runif(n, 0, 3), 6))
s$y <- round(sin(s$east) * cos(s$north) + 0.2 * s$east + rnorm(n, sd = 0.2), 4)
write.csv(s, file.path(data_dir, "smooth_surface.csv"), row.names = FALSE, quote = FALSE)
s <- read.csv(file.path(data_dir, "smooth_surface.csv"))
curve <- read.csv(file.path(data_dir, "pspline_curve.csv"))

kd_tree <- function(P, bucket) {
  d <- ncol(P)
  coord <- integer(0); value <- numeric(0); left <- integer(0); right <- integer(0)
  cells <- list()
  nxt <- 1L
  node <- function(id, rows) {
    k <- id + 1L
    coord[k] <<- -1L; value[k] <<- NA; left[k] <<- -1L; right[k] <<- -1L
    best <- -1L
    if (length(rows) > bucket) {
      bs <- 0
      for (j in 1:d) {
        x <- P[rows, j]
        sp <- sum(x * x) - sum(x)^2 / length(x)
        if (sp > bs) { bs <- sp; best <- j - 1L }
      }
    }
    if (best < 0) {
      cells[[length(cells) + 1]] <<- id
      return(invisible())
    }
    o <- rows[order(P[rows, best + 1L])]
    half <- (length(o) - 1L) %/% 2L
    coord[k] <<- best; value[k] <<- P[o[half + 1L], best + 1L]
    l <- nxt; r <- nxt + 1L; nxt <<- nxt + 2L
    left[k] <<- l; right[k] <<- r
    node(l, o[1:(half + 1L)])
    node(r, o[(half + 2L):length(o)])
  }
  node(0L, seq_len(nrow(P)))
  list(coord = coord, value = value, left = left, right = right)
}

kd_knots <- function(P, bucket, centres = FALSE, nearest = FALSE) {
  d <- ncol(P)
  tr <- kd_tree(P, bucket)
  knots <- matrix(numeric(0), 0, d)
  add <- function(v) {
    if (nrow(knots) > 0 && any(apply(knots, 1, function(k) all(k == v)))) return()
    knots <<- rbind(knots, v)
  }
  walk <- function(id, lo, hi) {
    k <- id + 1L
    if (tr$coord[k] < 0) {
      cand <- if (centres) matrix((lo + hi) / 2, 1) else
        t(sapply(0:(2^d - 1), function(v) ifelse(bitwAnd(v, 2^(0:(d - 1))) > 0, hi, lo)))
      if (d == 1 && !centres) cand <- matrix(cand, ncol = 1)
      if (nearest) {
        kept <- integer(0)
        out <- matrix(numeric(0), 0, d)
        for (i in seq_len(nrow(cand))) {
          r <- which.min(colSums((t(P) - cand[i, ])^2))
          if (r %in% kept) next
          kept <- c(kept, r)
          out <- rbind(out, P[r, ])
        }
        cand <- out
      }
      for (i in seq_len(nrow(cand))) add(cand[i, ])
      return(invisible())
    }
    j <- tr$coord[k] + 1L
    h <- hi; h[j] <- tr$value[k]
    walk(tr$left[k], lo, h)
    l <- lo; l[j] <- tr$value[k]
    walk(tr$right[k], l, hi)
  }
  walk(0L, apply(P, 2, min), apply(P, 2, max))
  rownames(knots) <- NULL
  list(knots = knots, tree = tr)
}

kernel <- function(s2, d) {
  out <- numeric(length(s2))
  ok <- s2 >= 1.110223024625157e-12
  r <- sqrt(s2[ok])
  out[ok] <- if (d == 1) r^3 else if (d == 2) r^2 * log(r) else r
  out
}

radial_z <- function(P, knots) {
  d <- ncol(P)
  K <- nrow(knots)
  dist2 <- function(A, B) outer(seq_len(nrow(A)), seq_len(nrow(B)),
                                Vectorize(function(i, k) sum((A[i, ] - B[k, ])^2)))
  Om <- matrix(kernel(as.vector(dist2(knots, knots)), d), K, K)
  diag(Om) <- 0
  e <- eigen(Om, symmetric = TRUE)
  keep <- abs(e$values) > 1.110223024625157e-12
  Tm <- e$vectors[, keep] %*% diag(sign(e$values[keep]) / sqrt(abs(e$values[keep])), sum(keep)) %*%
    t(e$vectors[, keep])
  Q <- matrix(kernel(as.vector(dist2(P, knots)), d), nrow(P), K)
  Q %*% Tm
}

reml_fit <- function(model, label, y, X, Z) {
  n <- length(y); p <- ncol(X)
  criterion <- function(lp) {
    par <- exp(lp)
    V <- par[1] * tcrossprod(Z) + diag(par[2], n)
    ch <- chol(V); Vi <- chol2inv(ch)
    A <- t(X) %*% Vi %*% X
    beta <- solve(A, t(X) %*% Vi %*% y)
    r <- y - X %*% beta
    2 * sum(log(diag(ch))) + as.numeric(t(r) %*% Vi %*% r) + as.numeric(determinant(A)$modulus) +
      (n - p) * log(2 * pi)
  }
  o <- optim(log(c(0.1, 0.1)), criterion, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-15))
  o <- optim(o$par, criterion, method = "BFGS", control = list(maxit = 2000, reltol = 1e-16))
  o <- optim(o$par, criterion, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-16))
  par <- exp(o$par)
  add(model, "m2rll", "", criterion(o$par))
  add(model, "covparm", label, par[1])
  add(model, "covparm", "Residual", par[2])
  V <- par[1] * tcrossprod(Z) + diag(par[2], n)
  Vi <- solve(V)
  beta <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% y)
  for (j in seq_len(p)) add(model, "fixed", colnames(X)[j], beta[j])
}

add_knots <- function(model, knots) {
  for (k in seq_len(nrow(knots)))
    for (j in seq_len(ncol(knots))) add(model, "knot", sprintf("%d,%d", k, j), knots[k, j])
}

# One variable: cells of at most four points, vertices.
P1 <- as.matrix(curve[, "x", drop = FALSE])
k1 <- kd_knots(P1, 4)
add_knots("curve_rsmooth", k1$knots)
X1 <- cbind(Intercept = 1, x = curve$x)
reml_fit("curve_rsmooth", "Var[RSmooth(x)]", curve$y, X1, radial_z(P1, k1$knots))

# Two variables: cells of at most 0.1 n points, vertices; the tree's nodes.
P2 <- as.matrix(s[, c("east", "north")])
k2 <- kd_knots(P2, floor(0.1 * n))
add_knots("surface_rsmooth", k2$knots)
for (i in seq_along(k2$tree$coord)) {
  add("surface_rsmooth", "node_coord", as.character(i - 1), k2$tree$coord[i])
  add("surface_rsmooth", "node_left", as.character(i - 1), k2$tree$left[i])
  add("surface_rsmooth", "node_value", as.character(i - 1), if (is.na(k2$tree$value[i])) 0 else k2$tree$value[i])
}
X2 <- cbind(Intercept = 1, east = s$east, north = s$north)
reml_fit("surface_rsmooth", "Var[RSmooth(east, north)]", s$y, X2, radial_z(P2, k2$knots))

# The same surface on an equally spaced grid of 3 x 4 knots.
g <- as.matrix(expand.grid(north = seq(min(s$north), max(s$north), length.out = 4),
                           east = seq(min(s$east), max(s$east), length.out = 3))[, c("east", "north")])
add_knots("surface_equal", g)
reml_fit("surface_equal", "Var[RSmooth(east, north)]", s$y, X2, radial_z(P2, g))

# Cell centres moved to the nearest observation, buckets of eight points.
k3 <- kd_knots(P2, 8, centres = TRUE, nearest = TRUE)
add_knots("surface_nearest", k3$knots)
reml_fit("surface_nearest", "Var[RSmooth(east, north)]", s$y, X2, radial_z(P2, k3$knots))

write_reference("peltrax_smooth_reference.csv")
