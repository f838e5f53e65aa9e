# Reference values of test_korvel_output_words.cpp: the t quantiles of the
# prediction limits of OUTP= at MODEL ALPHAP=0.1 and at the default alpha,
# with the 178 residual degrees of freedom of Reaction = Days on sleepstudy.
# Run from the checkout: Rscript examples/tests/reference/korvel_output_words.R
here <- "examples"
out <- data.frame(model = "sleepstudy_outp",
                  quantity = "t_quantile",
                  name = c("0.95 178", "0.975 178"),
                  value = c(qt(0.95, 178), qt(0.975, 178)))
write.csv(out, file.path(here, "tests/reference/korvel_output_words.csv"), row.names = FALSE)
