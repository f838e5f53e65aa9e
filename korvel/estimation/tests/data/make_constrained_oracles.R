# Reference values of the minimiser under general linear constraints:
# a quadratic programme solved by quadprog, and the REML criterion of the
# dyestuff layout (V = t1 ZZ' + t2 I, written out densely) minimised along
# an equality t1 + t2 = 4500 and along the binding inequality t1 >= 2 t2.
# Run from this folder:
#   Rscript make_constrained_oracles.R
# Writes constrained_oracles.csv: case, quantity, value.
suppressMessages(library(quadprog))
out <- data.frame(case = character(), quantity = character(), value = numeric())
add <- function(case, q, v) out[nrow(out) + 1, ] <<- list(case, q, v)

# min 1/2 x'Hx - c'x  s.t.  sum x = 1,  x1 - x2 >= 0.1,  x3 >= 0,  x4 >= 0.2
H <- matrix(c(4, 1, 0.5, 0,
              1, 3, 0.2, 0.1,
              0.5, 0.2, 2, 0.3,
              0, 0.1, 0.3, 1), 4, 4)
cc <- c(1, 2, -1, 0.5)
A <- cbind(c(1, 1, 1, 1), c(1, -1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1))
b <- c(1, 0.1, 0, 0.2)
q <- solve.QP(H, cc, A, b, meq = 1)
for (i in 1:4) add("qp", paste0("x", i), q$solution[i])
add("qp", "objective", q$value)
for (i in 1:4) add("qp", paste0("lambda", i), q$Lagrangian[i])

dy <- read.csv("dyestuff.csv"); dy$Batch <- factor(dy$Batch)
y <- dy$Yield; X <- matrix(1, length(y), 1); Z <- model.matrix(~ Batch - 1, dy)
reml <- function(t1, t2) {
  V <- t1 * Z %*% t(Z) + diag(t2, length(y))
  Vi <- solve(V); XVX <- t(X) %*% Vi %*% X
  beta <- solve(XVX, t(X) %*% Vi %*% y); r <- y - X %*% beta
  drop(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r)
}
o <- optimize(function(v) reml(v, 4500 - v), c(1, 4499), tol = 1e-12)
add("dyestuff_sum", "t1", o$minimum); add("dyestuff_sum", "t2", 4500 - o$minimum)
o <- optimize(function(v) reml(2 * v, v), c(1, 10000), tol = 1e-12)
add("dyestuff_ratio", "t1", 2 * o$minimum); add("dyestuff_ratio", "t2", o$minimum)
write.csv(out, "constrained_oracles.csv", row.names = FALSE)
