# Reference values of the REPEATED direct products over two CLASS effects:
# sleepstudy with Half (1 for Days 0-4, 2 for Days 5-9) and Step (Days mod 5
# plus 1), Reaction = Days, the rows of a subject placed at
# 5 (Half - 1) + Step - 1, so R_i = UN (2 x 2) (x) C (5 x 5) with C an AR(1)
# or a compound-symmetry correlation. The REML optimum of -2 log restricted
# likelihood written out directly (with its constant).
#   Rscript examples/tests/reference/korvel_repeated_products.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
d <- read.csv(file.path(data_dir, "sleepstudy_halfstep.csv"))
d$Subject <- factor(d$Subject, levels = unique(d$Subject))
X <- model.matrix(~ Days, d)
groups <- split(seq_along(d$Reaction), d$Subject)
pos <- 5 * (d$Half - 1) + d$Step
un <- function(t) matrix(c(t[1], t[2], t[2], t[3]), 2)
ar <- function(r) r^abs(outer(1:5, 1:5, "-"))
cs <- function(r) { m <- matrix(r, 5, 5); diag(m) <- 1; m }
rows <- list()
put <- function(model, m2rll, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("m2rll", rep("covparm", length(par))),
    name = c("", names), value = trimws(format(c(m2rll, par), digits = 17)))
}
for (k in list(list("sleep_un_ar1", ar, "AR(1)", c(1100, 480, 3500, 0.78)),
               list("sleep_un_cs", cs, "Corr", c(1270, 260, 3000, 0.67)))) {
  f <- criterion(X, d$Reaction, groups, function(t, g) (kronecker(un(t), k[[2]](t[4])))[pos[g], pos[g]])
  p <- polish(f, k[[4]])
  put(k[[1]], f(p), p, c("UN(1,1)", "UN(2,1)", "UN(2,2)", k[[3]]))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_repeated_products.csv"), row.names = FALSE)
