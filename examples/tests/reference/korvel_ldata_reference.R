# Reference values of the LIN structures with LDATA= matrices
# (examples/tests/test_korvel_ldata.cpp): -2 log restricted likelihood
# written out directly and minimised, for
#  - orthodont, REPEATED LIN(2) with R_i = t1 I + t2 T, T the matrix of
#    neighbouring ages (examples/data/lin_band.csv, dense form), also by Sex;
#  - sleepstudy, RANDOM intercept and Days with LIN(3) whose matrices
#    (examples/data/lin_un.csv, sparse form) make G = [t1 t3; t3 t2], the
#    unstructured G: the optimum is lme4's.
#   Rscript examples/tests/reference/korvel_ldata_reference.R examples/data examples/tests/reference
# Writes korvel_ldata_reference.csv: model, quantity, name, value. CI never runs R.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "reference_common.R"))  # data_dir, out_dir, add, write_reference
source(file.path(here, "korvel_likelihood.R"))  # criterion, polish, orthodont_design
design <- orthodont_design(data_dir)
T4 <- matrix(0, 4, 4); T4[abs(row(T4) - col(T4)) == 1] <- 1
f <- criterion(design$X, design$y, design$groups, function(t, g) t[1] * diag(4) + t[2] * T4)
par <- polish(f, c(5, 2))
add("orthodont_lin2", "covparm", "LIN(1)", par[1])
add("orthodont_lin2", "covparm", "LIN(2)", par[2])
add("orthodont_lin2", "m2rll", "", f(par))

# The same by Sex (distance = age), one fit per BY group: each group reads
# the matrices again.
for (sx in c("Male", "Female")) {
  d <- design$data[design$data$Sex == sx, ]
  g <- split(seq_len(nrow(d)), factor(d$Subject, levels = unique(d$Subject)))
  f <- criterion(model.matrix(~ age, d), d$distance, g, function(t, g) t[1] * diag(4) + t[2] * T4)
  par <- polish(f, c(5, 1))
  add(paste0("orthodont_lin2_", sx), "covparm", "LIN(1)", par[1])
  add(paste0("orthodont_lin2_", sx), "covparm", "LIN(2)", par[2])
}

ss <- read.csv(file.path(data_dir, "sleepstudy.csv"))
X <- model.matrix(~ Days, ss)
groups <- split(seq_len(nrow(ss)), factor(ss$Subject, levels = unique(ss$Subject)))
f <- criterion(X, ss$Reaction, groups, function(t, g) {
  Z <- cbind(1, ss$Days[g])
  Z %*% matrix(c(t[1], t[3], t[3], t[2]), 2) %*% t(Z) + t[4] * diag(length(g))
})
par <- polish(f, c(600, 35, 10, 650))
for (i in 1:3) add("sleepstudy_lin3", "covparm", paste0("LIN(", i, ")"), par[i])
add("sleepstudy_lin3", "covparm", "Residual", par[4])
add("sleepstudy_lin3", "m2rll", "", f(par))
write_reference("korvel_ldata_reference.csv")
