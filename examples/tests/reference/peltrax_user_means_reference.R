# Reference values for means the programming statements give, without random
# effects: R's glm on examples/data/sleepstudy.csv under the built-in link
# that each user mean writes out (exp(-eta) is the log link with the signs of
# the coefficients turned). Run on a development machine:
#   Rscript examples/tests/reference/peltrax_user_means_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
d <- read.csv(file.path(data_dir, "sleepstudy.csv"))
ctl <- glm.control(epsilon = 1e-14, maxit = 200)
fits <- list(
  gamma_log = glm(Reaction ~ Days, family = Gamma(link = "log"), data = d, control = ctl),
  gamma_inverse = glm(Reaction ~ Days, family = Gamma(link = "inverse"), data = d, control = ctl),
  # a response that is not a count: the Poisson likelihood as a criterion
  poisson_log = suppressWarnings(glm(Reaction ~ Days, family = poisson(link = "log"), data = d, control = ctl)),
  poisson_inverse = suppressWarnings(glm(Reaction ~ Days, family = poisson(link = "inverse"), data = d,
                                         start = c(1 / mean(d$Reaction), 0), control = ctl)))
rows <- list()
for (model in names(fits)) {
  b <- coef(fits[[model]])
  for (i in seq_along(b))
    rows[[length(rows) + 1]] <- data.frame(model = model, quantity = "estimate", name = names(b)[i], value = b[i])
}
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_user_means_reference.csv"), row.names = FALSE)
