# Reference values for the PELTRAX example of a binary response with two
# crossed random intercepts fitted by the Laplace approximation
# (examples/peltrax_verbagg.ovr): glmer with nAGQ = 1 and tight tolerances,
# its -2 log L, the fixed effects with their standard errors from the
# Hessian of the deviance over all parameters, the two variances, and the
# standard errors of the variances from a numDeriv Hessian of the deviance
# function in (variances, fixed effects), twice its inverse. Run on a
# development machine:
#   Rscript examples/tests/reference/peltrax_verbagg_reference.R examples/data examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# The CLASS levels are sorted and the last is the reference; R's treatment
# coding takes the first, so each factor lists its last sorted level first.
suppressPackageStartupMessages({
  library(lme4)
  library(numDeriv)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
rows <- list()
add <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name, value = value)

vb <- read.csv(file.path(data_dir, "verbagg.csv"))
vb$y <- as.integer(vb$r2 == "Y")
vb$Gender <- factor(vb$Gender, levels = c("M", "F"))
vb$btype <- factor(vb$btype, levels = c("shout", "curse", "scold"))
vb$situ <- factor(vb$situ, levels = c("self", "other"))
vb$id <- factor(vb$id)
vb$item <- factor(vb$item)
ctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12, maxfun = 1e5),
                    tolPwrss = 1e-13)
m <- glmer(y ~ Anger + Gender + btype + situ + (1 | id) + (1 | item), vb, binomial, nAGQ = 1,
           control = ctl)
fixed_names <- c("Intercept", "Anger", "Gender F", "btype curse", "btype scold", "situ other")
fe <- fixef(m)
se <- sqrt(diag(as.matrix(vcov(m))))
for (j in seq_along(fe)) {
  add("verbagg_laplace", "estimate", fixed_names[j], unname(fe[j]))
  add("verbagg_laplace", "stderr", fixed_names[j], unname(se[j]))
}
th <- getME(m, "theta")
v <- c(id = unname(th["id.(Intercept)"])^2, item = unname(th["item.(Intercept)"])^2)
add("verbagg_laplace", "covparm", "id", v[["id"]])
add("verbagg_laplace", "covparm", "item", v[["item"]])
add("verbagg_laplace", "m2ll", "", -2 * as.numeric(logLik(m)))
dev <- update(m, devFunOnly = TRUE)
# The deviance function takes (theta in the order of getME, fixed effects).
ord <- match(c("id.(Intercept)", "item.(Intercept)"), names(th))
f <- function(x) {
  t <- numeric(2)
  t[ord] <- sqrt(x[1:2])
  dev(c(t, x[-(1:2)]))
}
H <- numDeriv::hessian(f, c(v, unname(fe)))
V <- 2 * solve(H)
add("verbagg_laplace", "covparm_se", "id", sqrt(V[1, 1]))
add("verbagg_laplace", "covparm_se", "item", sqrt(V[2, 2]))
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_verbagg_reference.csv"), row.names = FALSE)
