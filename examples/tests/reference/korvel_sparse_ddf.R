# Satterthwaite degrees of freedom of the fixed effects of sleepstudy,
# Reaction = Days with independent random intercepts and slopes of the
# subjects (random Subject Days*Subject), from lmerTest at lme4's REML fit.
#   Rscript examples/tests/reference/korvel_sparse_ddf.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lmerTest))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
sleep <- read.csv(file.path(data_dir, "sleepstudy.csv"))
fit <- lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), sleep,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
co <- summary(fit, ddf = "Satterthwaite")$coefficients
rows <- data.frame(model = "sleepstudy_vc", quantity = c("df", "df", "m2rll"),
                   name = c("Intercept", "Days", ""),
                   value = format(c(co[, "df"], -2 * as.numeric(logLik(fit))), digits = 17))
write.csv(rows, file.path(out_dir, "korvel_sparse_ddf.csv"), row.names = FALSE)
