# Type 3 tests of y = a b a*b on the 260 x 2 layout with two rows per cell
# (common/effects/tests/data/type3_many_levels.csv) and on its first 250
# levels of a: car::Anova(lm(y ~ a * b), type = 3) with sum-to-zero contrasts.
#   Rscript examples/tests/reference/korvel_many_levels.R common/effects/tests/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(car))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "common/effects/tests/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
all <- read.csv(file.path(data_dir, "type3_many_levels.csv"))
options(contrasts = c("contr.sum", "contr.poly"))
rows <- NULL
for (levels in c(250, 260)) {
  d <- all[all$a <= levels, ]
  d$a <- factor(d$a)
  d$b <- factor(d$b)
  t3 <- Anova(lm(y ~ a * b, data = d), type = 3)
  terms <- c("a", "b", "a:b")
  names <- c("a", "b", "a*b")
  rows <- rbind(rows,
                data.frame(model = paste0("levels", levels), quantity = "df", name = names,
                           value = format(t3[terms, "Df"], digits = 17)),
                data.frame(model = paste0("levels", levels), quantity = "F", name = names,
                           value = format(t3[terms, "F value"], digits = 17)),
                data.frame(model = paste0("levels", levels), quantity = "df", name = "Residual",
                           value = format(t3["Residuals", "Df"], digits = 17)))
}
write.csv(rows, file.path(out_dir, "korvel_many_levels.csv"), row.names = FALSE)
