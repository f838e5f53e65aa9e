# Reference values of the LAG effects of examples/tests/programs/
# peltrax_lag.ovr and its data (examples/data/lag_panel.csv, written here).
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_lag_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
#
# The lag matrix built by hand: a row whose period is among the first NLAG
# periods has zeros; any other row has the indicator of the lagged variable's
# level NLAG periods earlier in the same subject, or missing values when the
# subject has no row there. The fit is lm over the intercept and those
# columns on the rows where they are known: estimates, residual variance and
# -2 restricted log likelihood.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))

set.seed(7231)
d <- expand.grid(t = 1:5, id = 1:3, grp = c("A", "B"))[, c("grp", "id", "t")]
d$c1 <- sample(c("a", "b", "c"), nrow(d), replace = TRUE)
d$y <- round(c(a = 0, b = 1, c = 2)[d$c1] + rnorm(nrow(d)), 3)
# Two subjects miss a period: the rows after it have no lagged value.
d <- d[!(d$grp == "A" & d$id == 2 & d$t == 3) & !(d$grp == "B" & d$id == 1 & d$t == 2), ]
d$subj <- paste0(d$grp, d$id)
write.csv(d, file.path(data_dir, "lag_panel.csv"), row.names = FALSE, quote = FALSE)
d <- read.csv(file.path(data_dir, "lag_panel.csv"))

lag_matrix <- function(data, subject, nlag) {
  periods <- sort(unique(data$t))
  levels <- sort(unique(data$c1))
  X <- matrix(0, nrow(data), length(levels))
  for (i in seq_len(nrow(data))) {
    p <- match(data$t[i], periods)
    if (p <= nlag) next
    j <- which(subject == subject[i] & data$t == periods[p - nlag])
    X[i, ] <- if (length(j) == 1) as.numeric(levels == data$c1[j]) else NA
  }
  X
}

reference <- function(model, data, X) {
  for (k in seq_len(ncol(X)))
    for (i in seq_len(nrow(X)))
      add(model, paste0("_X", k + 1), as.character(i), if (is.na(X[i, k])) NaN else X[i, k])
  used <- complete.cases(X)
  f <- lm(data$y[used] ~ X[used, ])
  b <- coef(f)
  for (k in seq_along(b)) add(model, "estimate", as.character(k), b[k])
  add(model, "used", "", sum(used))
  add(model, "scale", "", sum(residuals(f)^2) / f$df.residual)
  add(model, "m2rll", "", -2 * as.numeric(logLik(f, REML = TRUE)))
}

reference("within_two", d, lag_matrix(d, paste(d$grp, d$id), 1))
reference("nlag_two", d, lag_matrix(d, d$subj, 2))
write_reference("peltrax_lag_reference.csv")
