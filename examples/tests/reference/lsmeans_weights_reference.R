# Observed-margins and BYLEVEL LS-means of the frequency/weight data set
# (examples/data/freqweights.csv) for y = trt id with FREQ f or WEIGHT w.
# Each observation adds trunc(f) * w to the margins: the OM LS-mean of a trt
# level is b0 + b_trt + sum over id levels of (margin share) * b_id, and the
# BYLEVEL LS-mean is the contribution-weighted mean of the fitted values of
# the observations at that level.
# Run: Rscript lsmeans_weights_reference.R > lsmeans_weights_reference.csv
d <- read.csv(file.path("..", "..", "data", "freqweights.csv"))
d$id <- factor(d$id)
d$trt <- factor(d$trt)
out <- data.frame(model = character(), quantity = character(), name = character(), value = numeric())
add <- function(model, quantity, name, value)
  out[nrow(out) + 1, ] <<- list(model, quantity, name, value)
for (m in c("none", "freq", "weight", "freqweight")) {
  c <- switch(m, none = rep(1, nrow(d)), freq = trunc(d$f), weight = d$w, freqweight = trunc(d$f) * d$w)
  fit <- lm(y ~ trt + id, d, weights = c)
  b <- coef(fit)
  share <- tapply(c, d$id, sum) / sum(c)
  idb <- c(0, b[paste0("id", levels(d$id)[-1])])
  for (t in levels(d$trt)) {
    om <- b[["(Intercept)"]] + (if (t == "b") b[["trtb"]] else 0) + sum(share * idb)
    add(m, "om", t, om)
    at <- d$trt == t
    add(m, "bylevel", t, sum(c[at] * fitted(fit)[at]) / sum(c[at]))
  }
}
write.csv(out, stdout(), row.names = FALSE)
