# The R side of bench_kr_lsmeans: the same data (written by the benchmark
# into its temporary folder, given as the first argument), timed in R.
#   Rscript bench/pinference/r_side.R "$TMPDIR/ovr_bench_kr_lsmeans"
# Prints the elapsed seconds (median of three) of pbkrtest::vcovAdj on the
# REML fit of the random intercept and slope model (the fit itself not
# timed), and of emmeans' pairs() of the 150 LS-means with Bonferroni
# adjustment and limits (emmeans() itself timed apart).
suppressPackageStartupMessages({ library(lme4); library(pbkrtest); library(emmeans) })
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else file.path(Sys.getenv("TMPDIR", tempdir()), "ovr_bench_kr_lsmeans")
time3 <- function(f) median(replicate(3, system.time(f())[["elapsed"]]))

kr <- read.csv(file.path(dir, "kr_subjects.csv"))
kr$subj <- factor(kr$subj)
fit <- lmer(y ~ t + x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + (t | subj), data = kr, REML = TRUE)
cat(sprintf("vcovAdj (p = 10, 300 subjects x 10): %.3f s\n", time3(function() vcovAdj(fit))))

lsm <- read.csv(file.path(dir, "lsm_levels.csv"))
lsm$trt <- factor(lsm$trt)
lin <- lm(y ~ trt, data = lsm)
emm <- emmeans(lin, "trt")
cat(sprintf("emmeans (150 levels): %.3f s\n", time3(function() emmeans(lin, "trt"))))
cat(sprintf("pairs, Bonferroni, limits (11175 pairs): %.3f s\n",
            time3(function() summary(pairs(emm, adjust = "bonferroni"), infer = c(TRUE, TRUE)))))
