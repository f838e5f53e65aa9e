# Reference values for the PELTRAX statement-option tests
# (examples/tests/test_peltrax_statements.cpp):
# - a binary response with two levels, numeric or CLASS: glm with the
#   binomial family on the indicator of the modelled level (the value 1 of a
#   numeric response, the first level of a CLASS response), on the fixture
#   binary_levels the test writes (rows i = 0..29 by the formulas below);
# - a variance of the statements' own (_VARIANCE_ = 2 _MU_) beside
#   DIST=POISSON on glmcounts: the quasi-likelihood estimates are the Poisson
#   ones (glm, poisson family);
# - MODEL ALPHA=0.1 on twoway: lm's 90% limits of the slope of x.
# Run on a development machine:
#   Rscript examples/tests/reference/peltrax_statement_options.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "reference_common.R"))
options(digits = 17)

i <- 0:29
bl <- data.frame(x = (i - 15) / 10, y2 = as.integer((i * 7) %% 5 < 2))
tight_glm <- glm.control(epsilon = 1e-14, maxit = 100)
g1 <- glm(y2 ~ x, binomial, bl, control = tight_glm)
add("binary_two", "est", "x_numeric", coef(g1)[["x"]])
g0 <- glm(I(1 - y2) ~ x, binomial, bl, control = tight_glm)
add("binary_two", "est", "x_class", coef(g0)[["x"]])

gc <- read.csv(file.path(data_dir, "glmcounts.csv"))
gc$grp <- factor(gc$grp)
p <- glm(count ~ grp + x, poisson, gc, control = tight_glm)
add("quasi_poisson", "est", "x", coef(p)[["x"]])

tw <- read.csv(file.path(data_dir, "twoway.csv"))
l <- lm(y ~ x, tw)
ci <- confint(l, level = 0.9)
add("model_alpha", "lower", "x", ci[2, 1])
add("model_alpha", "upper", "x", ci[2, 2])

write_reference("peltrax_statement_options.csv")
