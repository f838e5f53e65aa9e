# lme4's REML fit of the longitudinal benchmark's model, y ~ t + (t | id),
# timed alone (without R's start-up and the reading of the file).
#   Rscript bench/korvel_longitudinal/lme4_timing.R data.csv
# prints "lme4 seconds E REMLcrit M peak_kb K cpu_seconds C".
suppressPackageStartupMessages(library(lme4))
d <- read.csv(commandArgs(TRUE)[1])
d$id <- factor(d$id)
if (Sys.getenv("OPENBLAS_NUM_THREADS") == "1" && requireNamespace("RhpcBLASctl", quietly = TRUE))
  RhpcBLASctl::blas_set_num_threads(1)
t0 <- proc.time()
m <- lmer(y ~ t + (t | id), data = d, REML = TRUE)
spent <- proc.time() - t0
peak <- sub("\\s*kB$", "", sub(".*:\\s*", "", grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
cat(sprintf("lme4 seconds %.3f REMLcrit %.10f peak_kb %s cpu_seconds %.3f\n", spent[["elapsed"]],
            REMLcrit(m), peak, spent[["user.self"]] + spent[["sys.self"]]))
