# The peers of the pseudo-likelihood side-by-side benchmark, one fit per run:
#   Rscript bench/estimation/peers_pl.R DATA_DIR glmmpql|glmer
# The verbal-aggression binary model with a random intercept per person:
# MASS::glmmPQL (penalized quasi-likelihood, the linear models of the
# working response fitted by maximum likelihood) and lme4::glmer (Laplace).
# Prints "<fit> elapsed_s cpu_s person_variance iterations evaluations";
# loading the packages is not timed. glmmPQL's iterations are its outer
# (working-response) iterations; glmer's evaluations are the deviance
# evaluations of its optimisers.
suppressPackageStartupMessages({
  library(MASS)
  library(lme4)
})
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[1]
fit <- args[2]
d <- read.csv(file.path(data_dir, "verbagg.csv"))
d$y <- as.integer(d$r2 == "Y")
d$id <- factor(d$id)
f <- y ~ Anger + Gender + btype + situ
if (fit == "glmmpql") {
  # glmmPQL announces each iteration by a message.
  iterations <- 0
  st <- system.time(withCallingHandlers(
    m <- glmmPQL(f, random = ~ 1 | id, family = binomial, data = d, verbose = TRUE, niter = 50),
    message = function(e) {
      if (grepl("^iteration", conditionMessage(e))) iterations <<- iterations + 1
      invokeRestart("muffleMessage")
    }))
  variance <- as.numeric(VarCorr(m)["(Intercept)", "Variance"])
  evaluations <- NA
} else if (fit == "glmer") {
  st <- system.time(m <- glmer(update(f, . ~ . + (1 | id)), d, binomial))
  variance <- as.numeric(VarCorr(m)$id)
  iterations <- NA
  evaluations <- m@optinfo$feval
} else stop("unknown fit")
cat(fit, st[["elapsed"]], st[["user.self"]] + st[["sys.self"]], format(variance, digits = 10), iterations,
    evaluations, "\n")
