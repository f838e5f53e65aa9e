# Reference values of the KORVEL fits whose REPEATED subject lies inside the
# RANDOM subject (test_korvel_structures.cpp, KorvelRowOrder): the same fit
# whatever the order of the rows.
#   row_order_slope    orthodont, distance ~ age + Sex + (1 | Subject) + (0 + age | Subject)
#                      (RANDOM age with REPEATED TYPE=CS by the same subject, or by
#                      Subject(Sex) beside a RANDOM intercept by Sex)
#   row_order_nested   orthodont, distance ~ age + Sex + (1 | Sex) + (1 | Subject); with Sex
#                      in the fixed effects the REML criterion does not depend on the Sex
#                      variance, so only the Subject variance (CS) and the residual are given
#   row_order_sex      orthodont, distance ~ age + (1 | Sex) + (1 | Subject) + (0 + age | Subject)
#                      (Sex left out of the fixed effects, so that its variance counts)
#   row_order_outside  orthodont, distance ~ age + (1 | Sex) + (1 | Subject) (a RANDOM
#                      intercept by Subject, REPEATED TYPE=CS by Sex: the R blocks hold
#                      many subjects)
#   row_order_blocks   nested.csv, y ~ x + (1 | block) + (1 | block:plot)
#   row_order_un       orthodont_agec, distance = age Sex with R unstructured over agec by
#                      Subject, REML written out (korvel_likelihood.R); UN(i,j) numbered as
#                      the levels of agec sort: a10 a12 a14 a8
#   Rscript examples/tests/reference/korvel_row_order.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "korvel_likelihood.R"))
rows <- list()
put <- function(model, m2rll, par, names) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = c("m2rll", rep("covparm", length(par))),
    name = c("", names), value = trimws(format(c(m2rll, par), digits = 17)))
}
tight <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                     check.conv.singular = "ignore")
# The variance of one term by its grouping factor (lme4 numbers a factor's
# second term Subject.1) and its variable.
vc <- function(m, grp, var = "(Intercept)") {
  v <- as.data.frame(VarCorr(m))
  v$vcov[sub("\\.[0-9]+$", "", v$grp) == grp & !is.na(v$var1) & v$var1 == var]
}

orth <- read.csv(file.path(data_dir, "orthodont.csv"), stringsAsFactors = TRUE)
m <- lmer(distance ~ age + Sex + (1 | Subject) + (0 + age | Subject), orth, REML = TRUE, control = tight)
put("row_order_slope", REMLcrit(m), c(vc(m, "Subject", "age"), vc(m, "Subject"), sigma(m)^2),
    c("age", "CS", "Residual"))

m <- lmer(distance ~ age + Sex + (1 | Sex) + (1 | Subject), orth, REML = TRUE, control = tight)
put("row_order_nested", REMLcrit(m), c(vc(m, "Subject"), sigma(m)^2), c("CS", "Residual"))

m <- lmer(distance ~ age + (1 | Sex) + (1 | Subject) + (0 + age | Subject), orth, REML = TRUE, control = tight)
put("row_order_sex", REMLcrit(m), c(vc(m, "Sex"), vc(m, "Subject", "age"), vc(m, "Subject"), sigma(m)^2),
    c("Intercept", "age", "CS", "Residual"))

m <- lmer(distance ~ age + (1 | Sex) + (1 | Subject), orth, REML = TRUE, control = tight)
put("row_order_outside", REMLcrit(m), c(vc(m, "Subject"), vc(m, "Sex"), sigma(m)^2),
    c("Intercept", "CS", "Residual"))

nested <- read.csv(file.path(data_dir, "nested.csv"), stringsAsFactors = TRUE)
m <- lmer(y ~ x + (1 | block) + (1 | block:plot), nested, REML = TRUE, control = tight)
put("row_order_blocks", REMLcrit(m), c(vc(m, "block"), vc(m, "block:plot"), sigma(m)^2),
    c("Intercept", "CS", "Residual"))

agec <- read.csv(file.path(data_dir, "orthodont_agec.csv"), stringsAsFactors = TRUE)
level <- as.integer(factor(agec$agec, levels = sort(unique(as.character(agec$agec)))))
X <- model.matrix(~ age + Sex, agec)
groups <- split(seq_len(nrow(agec)), agec$Subject)
un <- function(t) {
  L <- matrix(0, 4, 4)
  L[upper.tri(L, diag = TRUE)] <- t
  L[lower.tri(L)] <- t(L)[lower.tri(L)]
  L
}
f <- criterion(X, agec$distance, groups, function(t, g) un(t)[level[g], level[g]])
# From the covariance of the least-squares residuals over the subjects.
e <- residuals(lm(agec$distance ~ X - 1))
E <- t(sapply(groups, function(g) e[g][order(level[g])]))
S <- crossprod(E) / nrow(E)
p <- polish(f, S[upper.tri(S, diag = TRUE)])
# The packed upper triangle by columns is the lower triangle by rows, as
# KORVEL numbers its parameters: UN(1,1), UN(2,1), UN(2,2), ...
names_un <- unlist(lapply(1:4, function(i) sprintf("UN(%d,%d)", i, 1:i)))
put("row_order_un", f(p), p, names_un)

write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_row_order.csv"), row.names = FALSE)
