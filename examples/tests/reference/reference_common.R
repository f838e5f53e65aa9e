# Shared by the reference scripts: the data and output folders from the
# command line, the collected rows (model, quantity, name, value) and their
# writer, and an lmer control that converges tightly.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
rows <- list()
add <- function(model, quantity, name, value) {
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                           value = format(value, digits = 17),
                                           stringsAsFactors = FALSE)
}
write_reference <- function(file) {
  write.csv(do.call(rbind, rows), file.path(out_dir, file), row.names = FALSE, quote = TRUE)
}
if (requireNamespace("lme4", quietly = TRUE)) {
  tight <- lme4::lmerControl(optimizer = "bobyqa",
                             optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12, maxfun = 1e5),
                             check.conv.grad = "ignore")
}
