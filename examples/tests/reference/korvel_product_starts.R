# Reference values of the REPEATED direct products fitted from their default
# starting values: orthodont_two_measures.csv holds, for orthodont row i
# (from 0), y = distance with Var a and y = distance / 2 + (i mod 7) - 3 with
# Var b, Time = age / 2 - 3, so a subject has eight rows placed at
# 4 (Var - 1) + Time and R_i = UN (2 x 2) (x) C (4 x 4), C an AR(1) or a
# compound-symmetry correlation, or an unstructured C whose (1,1) is held at
# 1 (the product is the same for any split of the scale). Model
# y = Var Var*Time: the eight cell means. The REML optimum of -2 log
# restricted likelihood written out directly (with its constant).
# The file holds these rows twice: Order 1 in the order above, Order 2
# sorted by Var and Time with the subjects in reverse order within each
# (one BY group each, one fit). The first lines below check the file
# against orthodont.csv.
#   Rscript examples/tests/reference/korvel_product_starts.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
orth <- read.csv(file.path(data_dir, "orthodont.csv"))
i <- seq_len(nrow(orth)) - 1
a <- data.frame(Subject = orth$Subject, Sex = orth$Sex, Var = "a", Time = orth$age / 2 - 3, y = orth$distance)
b <- data.frame(Subject = orth$Subject, Sex = orth$Sex, Var = "b", Time = orth$age / 2 - 3,
                y = 0.5 * orth$distance + (i %% 7) - 3)
d <- rbind(a, b)[order(rep(seq_len(nrow(orth)), 2), rep(1:2, each = nrow(orth))), ]
other <- d[order(d$Var, d$Time, -rank(d$Subject)), ]
file <- read.csv(file.path(data_dir, "orthodont_two_measures.csv"))
stopifnot(isTRUE(all.equal(rbind(d, other), file[, -1], check.attributes = FALSE)),
          all(file$Order == rep(1:2, each = nrow(d))))
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
X <- model.matrix(~ 0 + Var:factor(Time), d)
groups <- split(seq_len(nrow(d)), d$Subject)
pos <- 4 * (d$Var == "b") + d$Time
un <- function(t) matrix(c(t[1], t[2], t[2], t[3]), 2)
ar <- function(r) r^abs(outer(1:4, 1:4, "-"))
cs <- function(r) { m <- matrix(r, 4, 4); diag(m) <- 1; m }
# The packed lower triangle by rows: (1,1), (2,1), (2,2), (3,1), ...
unpack <- function(t, n) { m <- matrix(0, n, n); m[upper.tri(m, diag = TRUE)] <- t; m + t(m) - diag(diag(m)) }
rows <- list()
put <- function(model, m2rll, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("m2rll", rep("covparm", length(par))),
    name = c("", names), value = trimws(format(c(m2rll, par), digits = 17)))
}
# Starts from the covariance of the least-squares residuals.
e <- matrix(resid(lm(y ~ 0 + Var:factor(Time), d)), ncol = 8, byrow = TRUE)[, c(seq(1, 8, 2), seq(2, 8, 2))]
S <- cov(e); A <- S[1:4, 1:4]; B <- S[5:8, 5:8]; C <- (A / A[1, 1] + B / B[1, 1]) / 2
for (k in list(list("two_un_ar1", ar, "AR(1)", 0.6), list("two_un_cs", cs, "Corr", 0.45))) {
  f <- criterion(X, d$y, groups, function(t, g) (kronecker(un(t), k[[2]](t[4])))[pos[g], pos[g]])
  p <- polish(f, c(A[1, 1], S[1, 5], B[1, 1], k[[4]]))
  put(k[[1]], f(p), p, c("UN(1,1)", "UN(2,1)", "UN(2,2)", k[[3]]))
}
f <- criterion(X, d$y, groups, function(t, g) kronecker(unpack(t[1:3], 2), unpack(c(1, t[4:12]), 4))[pos[g], pos[g]])
p <- polish(f, c(A[1, 1], S[1, 5] / C[1, 1], B[1, 1], C[upper.tri(C, diag = TRUE)][-1]))
put("two_un_un", f(p), c(p[1:3], 1, p[4:12]),
    c("UN(1,1)", "UN(2,1)", "UN(2,2)",
      sprintf("UN(%d,%d)", c(1, 2, 2, 3, 3, 3, 4, 4, 4, 4), c(1, 1, 2, 1, 2, 3, 1, 2, 3, 4))))
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_product_starts.csv"), row.names = FALSE)
