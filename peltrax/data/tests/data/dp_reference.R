# Reference counts of the data pass for dp.csv (group 1: Poisson with an
# offset, SUBJECT= a CLASS variable and a numeric one): the observations a
# fit uses, the rank and residual df of the all-level design, the subjects
# and the Poisson log-likelihood constant. Run: Rscript dp_reference.R
d <- read.csv("dp.csv", na.strings = c("", "NA"), colClasses = c(id = "character"))
g1 <- d[d$g == 1, ]
ok <- !is.na(g1$y) & !is.na(g1$x) & !is.na(g1$o) & !is.na(g1$id) & g1$y >= 0
u <- g1[ok, ]
X <- model.matrix(~ a + x, u, contrasts.arg = list(a = contrasts(factor(u$a), contrasts = FALSE)))
rank <- qr(X)$rank
ids_known <- g1[!is.na(g1$id), ]
by_id <- table(factor(u$id, levels = sort(unique(ids_known$id))))
# Numeric subject in input order: a new subject at every change of value
# among the observations whose subject is known; used rows per subject.
run <- cumsum(c(TRUE, diff(g1$sid) != 0))
per_run <- tabulate(run[ok], nbins = max(run))
out <- data.frame(
  quantity = c("read", "used", "columns", "rank", "residual_df", "subjects", "subjects_with_rows",
               "max_subject_rows", "loglik_constant", "input_order_subjects", "input_order_max"),
  value = c(nrow(g1), nrow(u), ncol(X), rank, nrow(u) - rank, length(by_id), sum(by_id > 0),
            max(by_id), -sum(lgamma(u$y + 1)), length(per_run), max(per_run)))
write.csv(out, "dp_reference.csv", row.names = FALSE)
print(out, digits = 17)
