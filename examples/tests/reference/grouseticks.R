# Writes examples/data/grouseticks.csv from lme4's grouseticks data: ticks
# counted on red grouse chicks, by brood, location, year and the height of
# the location, with cHEIGHT = HEIGHT minus its mean (403 rows).
#   Rscript examples/tests/reference/grouseticks.R examples/data
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
data(grouseticks, package = "lme4")
g <- grouseticks
out <- data.frame(INDEX = as.integer(as.character(g$INDEX)), TICKS = g$TICKS,
                  BROOD = as.character(g$BROOD), HEIGHT = g$HEIGHT, YEAR = as.character(g$YEAR),
                  LOCATION = as.character(g$LOCATION), cHEIGHT = g$HEIGHT - mean(g$HEIGHT))
out$cHEIGHT <- format(out$cHEIGHT, digits = 17, trim = TRUE)
write.csv(out, file.path(data_dir, "grouseticks.csv"), row.names = FALSE, quote = FALSE)
