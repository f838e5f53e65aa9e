# The peers' fits of the PELTRAX side-by-side benchmark, one per run so that
# each process's peak memory is its own:
#   Rscript bench/peltrax_laplace/peers.R DATA_DIR verbagg_glmer|verbagg_glmmtmb|cbpp_glmer25
# Prints "<fit> elapsed_s -2logL cpu_s". Loading the packages is not timed.
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[1]
fit <- args[2]
vb <- function() {
  d <- read.csv(file.path(data_dir, "verbagg.csv"))
  d$y <- as.integer(d$r2 == "Y")
  d$id <- factor(d$id)
  d$item <- factor(d$item)
  d
}
f <- y ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)
if (fit == "verbagg_glmer") {
  d <- vb()
  st <- system.time(m <- glmer(f, d, binomial))
} else if (fit == "verbagg_glmmtmb") {
  d <- vb()
  st <- system.time(m <- glmmTMB(f, d, binomial))
} else if (fit == "cbpp_glmer25") {
  d <- read.csv(file.path(data_dir, "cbpp.csv"))
  d$herd <- factor(d$herd)
  d$period <- factor(d$period)
  st <- system.time(m <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), d, binomial,
                               nAGQ = 25))
  # After adaptive quadrature glmer reports the deviance against the
  # saturated model: its -2 log L is added back.
  saturated <- -2 * sum(dbinom(d$incidence, d$size, d$incidence / d$size, log = TRUE))
  cat(fit, st[["elapsed"]], format(-2 * as.numeric(logLik(m)) + saturated, digits = 15),
      st[["user.self"]] + st[["sys.self"]], "\n")
  quit(save = "no")
} else stop("unknown fit")
cat(fit, st[["elapsed"]], format(-2 * as.numeric(logLik(m)), digits = 15),
    st[["user.self"]] + st[["sys.self"]], "\n")
