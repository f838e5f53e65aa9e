# Random-effects solutions of RANDOM statements with different SUBJECT=
# effects, by which the tables' subject columns are checked: each mode is
# named by its subject effect and level.
#   crossed  sleepstudy: random intercept / subject=Subject; random intercept / subject=Days
#   nested   nested.csv: random intercept / subject=block; random intercept / subject=plot(block)
# (the by-value form of "nested", numeric codes without CLASS, fits the same
# model). Names: "<variable> <level>"; m2rll is REML's -2 log L.
# Run from examples/tests/reference: Rscript korvel_subject_columns.R
library(lme4)
out <- NULL
add <- function(model, quantity, name, value)
  out <<- rbind(out, data.frame(model = model, quantity = quantity, name = name, value = sprintf("%.12g", value)))
sleep <- read.csv("../../data/sleepstudy.csv")
sleep$Subject <- factor(sleep$Subject)
sleep$Days <- factor(sleep$Days)
nested <- read.csv("../../data/nested.csv", stringsAsFactors = TRUE)
fits <- list(
  crossed = lmer(Reaction ~ 1 + (1 | Subject) + (1 | Days), data = sleep, REML = TRUE),
  nested = lmer(y ~ x + (1 | block) + (1 | block:plot), data = nested, REML = TRUE))
for (m in names(fits)) {
  f <- fits[[m]]
  add(m, "m2rll", "", -2 * as.numeric(logLik(f)))
  re <- ranef(f)
  for (term in names(re)) {
    variable <- if (term == "block:plot") "plot" else term
    levels <- rownames(re[[term]])
    if (term == "block:plot") levels <- sub("^[^:]*:", "", levels)
    for (i in seq_along(levels)) add(m, "mode", paste(variable, levels[i]), re[[term]][i, 1])
  }
}
write.csv(out, "korvel_subject_columns.csv", row.names = FALSE)
